// The program as users start it: options, exit statuses, start-up and
// keep-alive over real connections.
#include "harness.hpp"
#include "os/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with the standard output of "--help", so a change to the program's help
// text, even in spacing, has to be repeated here.
const std::string kUsage = "USAGE: brenvale [-p <port>] [-n <n-workers>] [-d <working-dir>]\n"
                           "PARAMETERS:\n"
                           "    -p, --port <port>    TCP Port to listen for requests\n"
                           "    -n, --n-workers <n>  Number of concurrent workers\n"
                           "    -d, --dir <working-dir>  Root directory of the server\n"
                           "    -k, --keep-alive <sec>   Keep alive seconds\n"
                           "    -r, --keep-alive-requests <num>  Keep alive max requests\n"
                           "    -l, --log <file>   Set log file\n"
                           "    --log-level <n>    Set log level\n"
                           "    -h, --help  Display this help message\n"
                           "    --conf <file> Use the given config file instead of the default one\n"
                           "EXAMPLES:\n"
                           "  brenvale -p 8080 -d /var/html\n"
                           "  brenvale -d ~/desktop -n 1024 --keep-alive 120\n"
                           "  brenvale --log /var/log/brenvale.log\n";

// Runs the program once per row and checks the exit status and both streams in full. Help goes to
// standard output with status 0, an error to standard error with status 1, and the other stream
// must stay empty.
TEST(CommandLineTest, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Arguments are taken from left to right: "-h" before "--bogus" prints the help and succeeds,
    // while the reverse order fails at "--bogus". 65536 is one above the highest port. Level 4 is
    // read as a number and then refused as a level, whereas 300 is already refused as an argument.
    // "~" stays literal because no shell expands it. Arguments are counted from 1, so the "\xff"
    // after "-p" and "0" is argument 3.
    const Case cases[] = {
        {{"--help"}, 0, kUsage, ""},
        {{"-h", "--bogus"}, 0, kUsage, ""},
        {{"--bogus", "-h"}, 1, "", "Unknow argument: --bogus\n"},
        {{"--n-workers", "x"}, 1, "", "Missing or incorrect argument for \"--n-workers\"\n"},
        {{"--conf", "/"}, 1, "", "Error reading config file \"/\": Is a directory\n"}, // read, as --config-file is
        {{"--n-worker", "4"}, 1, "", "Unknow argument: --n-worker\n"},
        {{"-p", "65536"}, 1, "", "Missing or incorrect argument for \"-p\"\n"},
        {{"--port", "8o"}, 1, "", "Missing or incorrect argument for \"--port\"\n"},
        {{"--port"}, 1, "", "Missing or incorrect argument for \"--port\"\n"},
        {{"-n", "-1"}, 1, "", "Missing or incorrect argument for \"-n\"\n"},
        {{"-k", "nan"}, 1, "", "Missing or incorrect argument for \"-k\"\n"},
        {{"--keep-alive", "-1"}, 1, "", "Missing or incorrect argument for \"--keep-alive\"\n"},
        {{"--log-level", "4"}, 1, "", "Invalid log level: 4\n"},
        {{"--log-level", "300"}, 1, "", "Missing or incorrect argument for \"--log-level\"\n"},
        {{"-d", "/no/such/directory"}, 1, "", "No such file or directory\n"},
        {{"-d", "~"}, 1, "", "No such file or directory\n"},
        {{"-l", "/no/such/dir/requests.log", "-p", "1"},
         1,
         "",
         "Error creating file: /no/such/dir/requests.log: No such file or directory\n"},
        {{"-p", "0", "\xff"}, 1, "", "Argument 3 is not valid UTF-8\n"},
        {{"-p", "0", "--bind"}, 1, "", "Missing or incorrect argument for \"--bind\"\n"},
        {{"-b"}, 1, "", "Missing or incorrect argument for \"-b\"\n"},
        {{"--read-only", "yes"}, 1, "", "Unknow argument: yes\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_brenvale({c.args});
        // The arguments joined with spaces, which identify the row when a check fails.
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exit_status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(StartupTest, PrintsTheStartupLineAndTheConfigurationAtLevel3) {
    // The fractional "2.5" checks that the keep-alive time is not limited to whole seconds; it
    // must come back as "2.5s" in the printed configuration.
    ServerProcess server({{"--log-level", "3", "-k", "2.5", "-n", "3"}});
    // Compared whole, so even at this log level standard output holds only the start-up line and
    // the configuration goes to standard error.
    EXPECT_EQ(server.out(), "Sever listening on port " + std::to_string(server.port()) + "\n");
    std::string err = server.err();
    EXPECT_NE(err.find("INFO: ServerConfig {\n    port: " + std::to_string(server.port()) + ",\n"), std::string::npos)
        << err;
    // The eight spaces are part of the check: n_workers is printed one level deeper than port and
    // keep_alive_timeout, which have four.
    EXPECT_NE(err.find("        n_workers: 3,\n"), std::string::npos) << err;
    EXPECT_NE(err.find("    keep_alive_timeout: 2.5s,\n"), std::string::npos) << err;
}

TEST(StartupTest, PortInUseFailsAndRestartAfterUseSucceeds) {
    // Declared outside the block because the port is used again after the first server is gone.
    std::uint16_t port;
    {
        // The block ends this server's life. The run inside it must find the port taken, and the
        // run after it must find the port free.
        ServerProcess first;
        port = first.port();
        // Serve a few clients, so that connections linger in TIME_WAIT.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(exchange(port, "GET / HTTP/1.1\r\n\r\n").find("200 OK"), std::string::npos);
        // Started while the first server still listens. It should exit by itself long before the
        // five seconds are over; a run that has to be killed reports -1 instead of 1.
        RunResult busy = run_brenvale({{"-p", std::to_string(port)}}, 5s);
        EXPECT_EQ(busy.exit_status, 1);
        // rfind with position 0 can match only at the start, so this checks that the error text
        // begins with the prefix.
        EXPECT_EQ(busy.err.rfind("ERROR: Could not bind to port " + std::to_string(port) + ": ", 0), 0u) << busy.err;
        EXPECT_NE(busy.err.find("Address already in use"), std::string::npos) << busy.err;
    }
    // The port is free again at once.
    RunResult again = run_brenvale({{"-p", std::to_string(port)}}, 1s);
    EXPECT_EQ(again.exit_status, -1) << again.err; // still running when killed: it bound
    // The status -1 would also fit a process that hung before listening; the start-up line rules
    // that out.
    EXPECT_EQ(again.out, "Sever listening on port " + std::to_string(port) + "\n");
}

// 0 when a TCP connection to `address` (IPv4 or IPv6 literal) and `port`
// opens, else the errno of the failed connect.
int connect_error(const std::string& address, std::uint16_t port) {
    // sockaddr_storage is large and aligned enough for either family, and v4 and v6 are two views
    // of the same bytes. Zeroing it leaves the fields not set below, such as the IPv6 scope, at 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only for a valid literal of the given family. IPv4 is tried first, then
    // IPv6; a host name such as "localhost" matches neither and yields EINVAL without a socket
    // being opened.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The port must be in network byte order; without htons the connection would go to a
        // different port on a little-endian machine.
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return EINVAL;
    }
    os::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The result is computed before fd is destroyed, so closing the socket cannot change the errno
    // that is returned.
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
}

TEST(StartupTest, BindListensOnTheGivenAddressOnly) {
    // The expected values are those of connect_error: 0 for an opened connection, otherwise an
    // errno.
    struct Case {
        std::vector<std::string> args;
        int on_ipv4_loopback; // connect's result on 127.0.0.1
        int on_ipv6_loopback; // and on ::1
    };
    // ECONNREFUSED on ::1 in the second row proves that nothing listens there on that port. The
    // "::" row must be reachable over IPv4 too, so the IPv6 socket has to accept both families.
    const Case cases[] = {
        {{}, 0, 0}, // the default "::0" takes both
        {{"--bind", "127.0.0.1"}, 0, ECONNREFUSED},
        {{"-b", "::"}, 0, 0},
    };
    for (const Case& c : cases) {
        ServerProcess server(Options(c.args));
        // The last argument is the address, which is enough to tell the rows apart.
        std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(server.out(), "Sever listening on port " + std::to_string(server.port()) + "\n") << shown;
        EXPECT_EQ(connect_error("127.0.0.1", server.port()), c.on_ipv4_loopback) << shown;
        EXPECT_EQ(connect_error("::1", server.port()), c.on_ipv6_loopback) << shown;
    }
    // An IPv6 literal and a host name (whichever address it resolves to
    // first) bind too: still running when stopped, with the start-up line.
    for (const std::string address : {"::1", "localhost"}) {
        // The port is chosen beforehand because the expected start-up line contains its number,
        // and the output is looked at only after the run has ended.
        const std::uint16_t port = free_port();
        RunResult r = run_brenvale({{"-p", std::to_string(port), "--bind", address}}, 1s);
        EXPECT_EQ(r.exit_status, -1) << address << ": " << r.err;
        EXPECT_EQ(r.out, "Sever listening on port " + std::to_string(port) + "\n") << address;
    }
}

TEST(StartupTest, AddressThatCannotBeBoundFailsWithTheBindText) {
    // An empty "reason" means that the system's wording is not fixed by the test, as for names
    // that do not resolve.
    struct Case {
        std::string address;
        std::string reason; // the system's text, after the port
    };
    const Case cases[] = {
        {"192.0.2.1", "Cannot assign requested address"}, // not an address of this machine
        {"256.1.1.1", ""},                                // neither a literal nor a known name
        {"no-such-host.invalid", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        RunResult r = run_brenvale({{"-p", "0", "-b", c.address}});
        EXPECT_EQ(r.exit_status, 1) << c.address;
        EXPECT_EQ(r.out, "") << c.address;
        const std::string prefix = "ERROR: Could not bind to port 0: " + c.reason;
        EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << c.address << ": " << r.err;
        EXPECT_TRUE(r.err.size() > prefix.size() && r.err.ends_with("\n")) << c.address << ": " << r.err;
    }
}

TEST(StartupTest, ServesTheDirectoryOption) {
    // Declared before the server, so it is destroyed after it and the directory exists for as long
    // as it is served.
    TempDir other;
    other.write("where.txt", "other root");
    ServerProcess server({{"-d", other.path()}});
    std::string response = exchange(server.port(), "GET /where.txt HTTP/1.1\r\n\r\n");
    // Searching from the blank line on ties the text to the start of the body, so a match in a
    // header does not count.
    EXPECT_NE(response.find("\r\n\r\nother root"), std::string::npos) << response;
}

TEST(KeepAliveTest, CountDeadlineAndClose) {
    // Connections may stay idle for one second and carry three requests. Each block below opens
    // its own connection, so its count and deadline start afresh.
    ServerProcess server({{"-k", "1", "-r", "3"}});
    server.root().write("a.txt", "A");
    const std::string ask = "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    {
        Client c(server.port());
        // The first response carries no "Connection"; the second echoes
        // "keep-alive"; the third reaches the cap and announces the close.
        const char* const connection[] = {nullptr, "Connection: keep-alive\r\n", "Connection: close\r\n"};
        for (int i = 0; i < 3; ++i) {
            c.send(ask);
            std::string r = c.read_response();
            // A null entry means that the header must be missing altogether. The branches need no
            // braces because the gtest macros are written to avoid a dangling else.
            if (connection[i])
                EXPECT_NE(r.find(connection[i]), std::string::npos) << i << ": " << r;
            else
                EXPECT_EQ(r.find("Connection:"), std::string::npos) << i << ": " << r;
            EXPECT_NE(r.find("\r\n\r\nA"), std::string::npos) << r;
        }
        // The client has not closed its side, so the close seen here comes from the server
        // reaching its cap.
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        Client c(server.port());
        c.send(ask);
        (void)c.read_response();
        // Longer than the one-second keep-alive. Only one of the three requests has been used, so
        // the close that follows is due to the deadline and not to the count.
        std::this_thread::sleep_for(1300ms);
        EXPECT_TRUE(c.closed_by_peer(3s));
    }
    {
        Client c(server.port());
        c.send(ask);
        (void)c.read_response();
        // This is the second of three allowed requests, so the close is caused by its own header
        // and not by the cap.
        c.send("GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_NE(c.read_response().find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        Client c(server.port());
        // The option in any letter case keeps the connection (RFC 9110 7.6.1).
        c.send("GET /a.txt HTTP/1.1\r\nconnection: Keep-Alive\r\n\r\n");
        // Only the announcement is checked here; that the connection really stayed open is shown
        // by the next request being answered on it.
        EXPECT_EQ(c.read_response().find("Connection: close\r\n"), std::string::npos);
        c.send("GET /a.txt HTTP/1.1\r\nConnection: CLOSE\r\n\r\n");
        EXPECT_NE(c.read_response().find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(c.closed_by_peer());
    }
}

TEST(KeepAliveTest, UnparsableRequestGetsNoAnswerAndIsLogged) {
    ServerProcess server;
    // The connection ends without a single byte, not even a status line.
    EXPECT_EQ(exchange(server.port(), "GET /%zz HTTP/1.1\r\n\r\n"), "");
    // 122 is the decimal character code of "z", the first character after the percent sign.
    const std::string logged = "ERROR: 122 is not a valid hex digit\n";
    // The line may be written after the client has seen the close, so this polls for up to 200
    // times 10 ms, about two seconds, and stops as soon as the text appears.
    for (int i = 0; i < 200 && server.err().find(logged) == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    // The readiness probe (a connection closed at once) is logged too, as an
    // empty request.
    EXPECT_NE(server.err().find(logged), std::string::npos) << server.err();
}

TEST(PoolTest, TwoWorkersServeTwoSlowRequestsAtOnce) {
    ServerProcess server({{"-n", "2"}});
    // Taken before any thread starts, so both durations measured from it include the full time of
    // the slow requests.
    auto start = std::chrono::steady_clock::now();
    std::string a, b, c;
    std::chrono::steady_clock::duration c_done{};
    // Each thread writes only its own string, and these are read after the joins, so no lock is
    // needed.
    std::thread ta([&] { a = exchange(server.port(), "GET /sleep HTTP/1.1\r\n\r\n"); });
    std::thread tb([&] { b = exchange(server.port(), "GET /sleep HTTP/1.1\r\n\r\n"); });
    std::this_thread::sleep_for(500ms); // both slow requests hold a worker by now
    std::thread tc([&] {
        c = exchange(server.port(), "GET /hello HTTP/1.1\r\n\r\n");
        // Taken inside the thread, at the moment the answer arrives. Measured after the joins, it
        // would include the wait for the slow requests and prove nothing.
        c_done = std::chrono::steady_clock::now() - start;
    });
    ta.join();
    tb.join();
    tc.join();
    auto total = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a, "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\n\r\n");
    EXPECT_EQ(b, a);
    EXPECT_NE(c.find("Hello friend!"), std::string::npos);
    // The two sleeps overlapped (one after the other would take 10 s), and
    // the third request had to wait for a free worker.
    EXPECT_LT(total, 9s);
    // Both workers are busy for about five seconds from the start, so the quick request cannot
    // finish much earlier; the bound leaves half a second of slack. A third worker would have
    // answered it soon after the 500 ms pause.
    EXPECT_GE(c_done, 4500ms);
}

TEST(RequestLogTest, ConsoleAndFileGetOneLinePerRequest) {
    TempDir logs;
    // A line already in the file shows that the log is appended to and not truncated at start-up.
    logs.write("requests.log", "old line\n");
    ServerProcess server({{"-l", logs.at("requests.log")}});
    server.root().write("index.html", "home");
    (void)exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
    (void)exchange(server.port(), "PUT /x HTTP/1.1\r\n\r\n");
    (void)exchange(server.port(), "GET /a%0Ab HTTP/1.1\r\n\r\n");
    // "/" is logged as the file it was resolved to, and "%0A" stays encoded, so a line break in a
    // path cannot split one request into two log lines.
    const std::string lines = "GET /index.html 200 OK\nPUT /x 403 FORBIDDEN\nGET /a%0Ab 404 NOT FOUND\n";
    // 9 is the length of "old line\n". The wait ends once the file has its full expected size, or
    // after about two seconds, when the comparison below shows what is missing.
    for (int i = 0; i < 200 && logs.read("requests.log").size() < 9 + lines.size(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.read("requests.log"), "old line\n" + lines);
    // The requests are sent one after another, so their order is fixed and the whole output can be
    // compared: the start-up line, then the same lines as in the file.
    EXPECT_EQ(server.out(), "Sever listening on port " + std::to_string(server.port()) + "\n" + lines);
}

} // namespace
} // namespace brenvale::e2e
