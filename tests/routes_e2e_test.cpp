// The built-in routes and the file server, byte for byte over real
// connections.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <thread>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;

// The head lines of a response as a sorted set, plus status line and body.
struct Parsed {
    std::string status_line;
    std::vector<std::string> headers;
    std::string body;
};

Parsed parse(const std::string& raw) {
    Parsed p;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return p;
    p.body = raw.substr(end + 4);
    std::size_t pos = raw.find("\r\n");
    p.status_line = raw.substr(0, pos);
    while (pos < end) {
        std::size_t next = raw.find("\r\n", pos + 2);
        p.headers.push_back(raw.substr(pos + 2, next - pos - 2));
        pos = next;
    }
    std::sort(p.headers.begin(), p.headers.end());
    return p;
}

TEST(BuiltinRoutesE2E, AnswersExactly) {
    // Without keep-alive every answer is the last on its connection and
    // announces the close.
    ServerProcess server({{}, {{"BRENVALE_PRIV_ACCOUNTS", "ann:s3cret:x"}}});
    struct Case {
        std::string request;
        std::string status_line;
        std::vector<std::string> headers; // sorted
        std::string body;
    };
    const Case cases[] = {
        {"GET /hello HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 13"},
         "Hello friend!"},
        {"GET /hello?name=Ann HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 10"},
         "Hello Ann!"},
        {"GET /params?a=1 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 6"},
         "a = 1\n"},
        {"GET /redirect HTTP/1.1\r\n\r\n",
         "HTTP/1.1 308 PERMANENT REDIRECT",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 0", "Location: /hello"},
         ""},
        {"GET /docs/index.php HTTP/1.1\r\n\r\n",
         "HTTP/1.1 500 INTERNAL SERVER ERROR",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 24"},
         "PHP is not supported yet"},
        {"GET /priv HTTP/1.1\r\n\r\n",
         "HTTP/1.1 401 UNAUTHORIZED",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 179", "Content-Type: text/html", "WWW-Authenticate: Basic"},
         error_page("401 UNAUTHORIZED")},
        // ann:s3cret:x
        {"GET /priv HTTP/1.1\r\nAuthorization: Basic YW5uOnMzY3JldDp4\r\n\r\n",
         "HTTP/1.1 200 OK",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 14"},
         "Secret message"},
        // lynx:lynx is not an account once the setting names others
        {"GET /priv HTTP/1.1\r\nAuthorization: Basic bHlueDpseW54\r\n\r\n",
         "HTTP/1.1 401 UNAUTHORIZED",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 179", "Content-Type: text/html"},
         error_page("401 UNAUTHORIZED")},
        {"GET /priv HTTP/1.1\r\nAuthorization: Basic\r\n\r\n",
         "HTTP/1.1 500 INTERNAL SERVER ERROR",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 197", "Content-Type: text/html"},
         error_page("500 INTERNAL SERVER ERROR")},
        {"HEAD /hello HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 NOT FOUND",
         {"Accept-Ranges: bytes", "Connection: close", "Content-Length: 173", "Content-Type: text/html"},
         ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(exchange(server.port(), c.request));
        EXPECT_EQ(p.status_line, c.status_line) << c.request;
        EXPECT_EQ(p.headers, c.headers) << c.request;
        EXPECT_EQ(p.body, c.body) << c.request;
    }
    EXPECT_EQ(server.err().find("s3cret"), std::string::npos);
    EXPECT_NE(server.err().find("ERROR: Malfromatted Authentication header\n"), std::string::npos) << server.err();
}

TEST(BuiltinRoutesE2E, DefaultAccountsAndEndlessStream) {
    ServerProcess server;
    Parsed ok = parse(exchange(server.port(), "GET /priv HTTP/1.1\r\nAuthorization: Basic eWFrOnlhaw==\r\n\r\n"));
    EXPECT_EQ(ok.body, "Secret message");

    {
        Client c(server.port());
        c.send("GET /inf HTTP/1.1\r\n\r\n");
        std::string got = c.read_at_least(1 << 20);
        ASSERT_GE(got.size(), 1u << 20);
        const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\n\r\n";
        ASSERT_EQ(got.substr(0, head.size()), head);
        EXPECT_EQ(got.substr(head.size(), 28), "hello, world!\nhello, world!\n");
    } // the client leaves; the worker must come free
    for (int i = 0; i < 16; ++i) {
        Parsed hello = parse(exchange(server.port(), "GET /hello HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(hello.body, "Hello friend!");
    }
}

TEST(BuiltinRoutesE2E, MalformedAccountsSettingStopsStartup) {
    RunResult r = run_brenvale({{"-p", "0"}, {{"BRENVALE_PRIV_ACCOUNTS", "ann:x hunter2"}}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Invalid BRENVALE_PRIV_ACCOUNTS: entry 2 is not of the form user:password\n");
}

TEST(FileServerE2E, RangesUploadsAndDeletes) {
    ServerProcess server;
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    server.root().write("f.txt", content);
    server.root().set_times("f.txt", 1700000000);
    Parsed range = parse(exchange(server.port(), "GET /f.txt HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n"));
    EXPECT_EQ(range.status_line, "HTTP/1.1 206 PARTIAL CONTENT");
    EXPECT_EQ(range.headers, (std::vector<std::string>{"Accept-Ranges: bytes", "Connection: close", "Content-Length: 10",
                                                       "Content-Range: bytes 10-19/1000", "Content-Type: text/plain",
                                                       "ETag: \"3e8-17979cfe362a0000\"",
                                                       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"}));
    EXPECT_EQ(range.body, content.substr(10, 10));

    Parsed post = parse(exchange(server.port(), "POST /up.bin HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"));
    EXPECT_EQ(post.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(server.root().read("up.bin"), "abcde");
    Parsed del = parse(exchange(server.port(), "DELETE /up.bin HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(del.status_line, "HTTP/1.1 200 OK");
    Parsed gone = parse(exchange(server.port(), "DELETE /up.bin HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(gone.status_line, "HTTP/1.1 404 NOT FOUND");
    Parsed nowhere = parse(exchange(server.port(), "POST /no/dir/x HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_EQ(nowhere.status_line, "HTTP/1.1 404 NOT FOUND");
    EXPECT_NE(server.out().find("Error opening " + server.root().at("no/dir/x") + ": No such file or directory\n"),
              std::string::npos);
}

TEST(FileServerE2E, ReadOnlyRefusesUploadsAndDeletesOnly) {
    ServerProcess writable;
    ServerProcess read_only({{"--read-only"}});
    const std::string content = "served either way";
    // Copies with the same time: the same validators from both servers.
    for (const ServerProcess* server : {&writable, &read_only}) {
        server->root().write("f.txt", content);
        server->root().set_times("f.txt", 1700000000);
    }
    struct Case {
        std::string request;
        std::string writable_status;
        bool refused; // read-only: 403 with the error page; else the same answer as the writable server's
    };
    // In order: each row sees what the rows before it left in the root.
    const Case cases[] = {
        {"GET /f.txt HTTP/1.1\r\n\r\n", "200 OK", false},
        {"HEAD /f.txt HTTP/1.1\r\n\r\n", "200 OK", false},
        {"GET / HTTP/1.1\r\n\r\n", "200 OK", false},
        {"HEAD /missing HTTP/1.1\r\n\r\n", "404 NOT FOUND", false},
        {"POST /new.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", "200 OK", true},
        {"POST /f.txt HTTP/1.1\r\nContent-Length: 4\r\n\r\nover", "200 OK", true},
        {"DELETE /new.txt HTTP/1.1\r\n\r\n", "200 OK", true},
        {"DELETE /missing HTTP/1.1\r\n\r\n", "404 NOT FOUND", true},
    };
    for (const Case& c : cases) {
        const std::string w = exchange(writable.port(), c.request);
        EXPECT_EQ(parse(w).status_line, "HTTP/1.1 " + c.writable_status) << c.request;
        const std::string r = exchange(read_only.port(), c.request);
        if (c.refused) {
            EXPECT_EQ(parse(r).status_line, "HTTP/1.1 403 FORBIDDEN") << c.request;
            EXPECT_EQ(parse(r).body, error_page("403 FORBIDDEN")) << c.request;
        } else {
            EXPECT_EQ(r, w) << c.request;
        }
    }
    EXPECT_EQ(writable.root().read("f.txt"), "over");
    EXPECT_EQ(read_only.root().read("f.txt"), content);
    EXPECT_FALSE(std::filesystem::exists(read_only.root().at("new.txt")));
    const std::string out = read_only.out();
    EXPECT_NE(out.find("POST /new.txt 403 FORBIDDEN\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DELETE /missing 403 FORBIDDEN\n"), std::string::npos) << out;
}

// The lowest descriptor number that process `pid` has free, once the only
// socket it holds is its listener: the readiness probe's connection may still
// be open for a moment, and its descriptor comes free after the count.
int lowest_free_descriptor(int pid) {
    std::set<int> open;
    for (int attempt = 0; attempt < 400; ++attempt) {
        open.clear();
        int sockets = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:"))
                ++sockets;
            open.insert(std::stoi(entry.path().filename().string()));
        }
        if (sockets <= 1)
            break;
        std::this_thread::sleep_for(5ms);
    }
    int fd = 0;
    while (open.contains(fd))
        ++fd;
    return fd;
}

// Out of descriptors, the server answers 503 rather than telling a client, a
// crawler or a cache that an existing file does not exist.
TEST(FileServerE2E, OutOfDescriptorsAnswersUnavailableNotNotFound) {
    ServerProcess server;
    server.root().write("a.txt", "a");
    server.root().write("docs/d.txt", "d");
    rlimit saved{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &saved), 0) << std::strerror(errno);
    // Room for exactly one more descriptor: the accepted connection.
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(server.pid()) + 1);
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
    // A descriptor the process (or a sanitizer's runtime in it) held for a
    // moment while the free one was looked for may leave room for another:
    // a file answered meanwhile keeps its descriptor in the open-file cache
    // and so takes that room up, until no file can be opened.
    server.root().write("spare.txt", "s");
    for (int i = 0; i < 8; ++i)
        if (parse(exchange(server.port(), "GET /spare.txt HTTP/1.1\r\n\r\n")).status_line != "HTTP/1.1 200 OK")
            break;

    const std::string unavailable = "HTTP/1.1 503 SERVICE UNAVAILABLE";
    struct Case {
        std::string request;
        std::string status_line;
    };
    const Case cases[] = {
        {"GET /a.txt HTTP/1.1\r\n\r\n", unavailable},
        {"HEAD /a.txt HTTP/1.1\r\n\r\n", unavailable},
        {"GET /docs HTTP/1.1\r\n\r\n", unavailable}, // the index page
        {"POST /up.txt HTTP/1.1\r\nContent-Length: 2\r\n\r\nup", unavailable},
        {"GET /missing.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 NOT FOUND"},
    };
    for (const Case& c : cases) {
        const std::string raw = exchange(server.port(), c.request);
        Parsed r = parse(raw);
        EXPECT_EQ(r.status_line, c.status_line) << c.request << raw;
        if (c.status_line != unavailable)
            continue;
        const std::string unavailable_page = error_page("503 SERVICE UNAVAILABLE");
        EXPECT_EQ(r.headers, (std::vector<std::string>{"Accept-Ranges: bytes", "Connection: close",
                                                       "Content-Length: " + std::to_string(unavailable_page.size()),
                                                       "Content-Type: text/html", "Retry-After: 1"}))
            << c.request;
        EXPECT_EQ(r.body, c.request.starts_with("HEAD") ? "" : unavailable_page) << c.request;
    }
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &saved, nullptr), 0) << std::strerror(errno);

    const std::string err = server.err();
    EXPECT_NE(err.find("ERROR: /a.txt: Too many open files\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: /docs: Too many open files\n"), std::string::npos) << err;
    EXPECT_NE(server.out().find("GET /a.txt 503 SERVICE UNAVAILABLE\n"), std::string::npos) << server.out();
    EXPECT_FALSE(std::filesystem::exists(server.root().at("up.txt")));
    // With descriptors free again, the same requests are served.
    EXPECT_EQ(parse(exchange(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n")).body, "a");
    EXPECT_NE(parse(exchange(server.port(), "GET /docs HTTP/1.1\r\n\r\n")).body.find("d.txt"), std::string::npos);
    EXPECT_EQ(parse(exchange(server.port(), "POST /up.txt HTTP/1.1\r\nContent-Length: 2\r\n\r\nup")).status_line,
              "HTTP/1.1 200 OK");
}

// An answer without a length (an upload's, "/sleep"'s) ends with the
// connection, so a kept-alive client is told of the close and sees it
// instead of waiting.
TEST(FileServerE2E, UnframedAnswersCloseAKeptAliveConnection) {
    ServerProcess server({{"-k", "30"}});
    Client c(server.port());
    c.send("POST /u.txt HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(c.read_all(5s), "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(server.root().read("u.txt"), "ok");
}

} // namespace
} // namespace brenvale::e2e
