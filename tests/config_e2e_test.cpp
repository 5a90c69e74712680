// The configuration file as users place it: found under XDG_CONFIG_HOME or
// HOME/.config, or named with --config-file, with the command line winning.
#include "harness.hpp"
#include "os/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;

// Stands in the env maps for XDG_CONFIG_HOME wherever a test expects the lookup to go on to
// HOME/.config. The hex escape ends at the u, which is no hex digit, so the value is byte 1
// followed by the word unset; a text starting with a to f or a digit would be swallowed by the
// escape.
const std::string kUnset = "\x01unset";

// Compared for equality with the whole standard output, so one more line printed at startup fails
// the tests that use it.
std::string listening(std::uint16_t port) {
    return "Sever listening on port " + std::to_string(port) + "\n";
}

// Runs the server until it has had time to start; a server that starts is
// still running when the time is up (exit status -1).
RunResult start(const Options& options) {
    // A successful start uses up the full 1500 ms, so each further call in a test adds that much
    // to its running time.
    return run_brenvale(options, 1500ms);
}

// Each file names its own port, so the port in the startup line tells which of the two was read.
TEST(ConfigFileE2E, FoundUnderXdgConfigHomeOrHomeConfig) {
    TempDir dirs;
    const std::uint16_t a = free_port(), b = free_port();
    dirs.write("xdg/brenvale/config.json", "{\"port\": " + std::to_string(a) + "}");
    // The leading line also checks that the parser accepts // comments.
    dirs.write("home/.config/brenvale/config.json", "// comment\n{\"port\": " + std::to_string(b) + "}");

    // Both files can be found here, so port a shows that XDG_CONFIG_HOME is preferred to HOME, not
    // merely that it works.
    RunResult xdg = start({{}, {{"XDG_CONFIG_HOME", dirs.at("xdg")}, {"HOME", dirs.at("home")}}});
    EXPECT_EQ(xdg.out, listening(a)) << xdg.err;

    RunResult home = start({{}, {{"XDG_CONFIG_HOME", kUnset}, {"HOME", dirs.at("home")}}});
    EXPECT_EQ(home.out, listening(b)) << home.err;
}

// Three sources with three different ports: the chosen file, the command line and the default
// location. The port printed therefore names the source that won.
TEST(ConfigFileE2E, ChoiceFallbackAndPrecedence) {
    TempDir dirs;
    const std::uint16_t file_port = free_port(), option_port = free_port(), default_port = free_port();
    dirs.write("other.json", "{\"port\": " + std::to_string(file_port) + ", \"keep_alive_requests\": 7}");
    dirs.write("xdg/brenvale/config.json", "{\"port\": " + std::to_string(default_port) + "}");
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dirs.at("xdg")}};

    RunResult chosen = start({{"--config-file", dirs.at("other.json")}, env});
    EXPECT_EQ(chosen.out, listening(file_port)) << chosen.err;

    // The same file as before plus -p, so only the option can account for the changed port.
    RunResult overridden = start({{"--config-file", dirs.at("other.json"), "-p", std::to_string(option_port)}, env});
    EXPECT_EQ(overridden.out, listening(option_port)) << overridden.err;

    // A --config-file that does not exist falls back to the default location,
    // silently at the default log level.
    RunResult fallback = start({{"--config-file", dirs.at("missing.json")}, env});
    EXPECT_EQ(fallback.out, listening(default_port));
    EXPECT_EQ(fallback.err, "");
}

// Each row is a file that must stop the server before it prints anything to standard output. The
// rows cover reading, parsing, type checks and values that are well typed but unusable.
TEST(ConfigFileE2E, ErrorsEndStartupWithStatusOne) {
    TempDir dirs;
    struct Case {
        std::string content; // written to the chosen file; "<dir>" makes it a directory
        // A text ending in a newline must equal all of standard error; one without it is only a
        // prefix, for messages whose tail is not pinned down. It must not be empty, since its last
        // character is examined.
        std::string err;     // {path} stands for the file's path
    };
    // Level 1000 is reported as 255, so large numbers are capped and not wrapped (1000 modulo 256
    // would be 232). In the trailing comma row, column 11 counted from 0 is the comma itself.
    const Case cases[] = {
        {"[]", "Expected json object\n"},
        {"{\"port\": \"80\"}", "Parsing config file ({path}): Expected number for \"port\"\n"},
        {"{\"log_file\": 3}", "Parsing config file ({path}): Expected string for \"log_file\"\n"},
        {"{\"bind\": 127}", "Parsing config file ({path}): Expected string for \"bind\"\n"},
        {"{\"bind\": [\"::1\"]}", "Parsing config file ({path}): Expected string for \"bind\"\n"},
        {"{\"read_only\": \"true\"}", "Parsing config file ({path}): Expected boolean for \"read_only\"\n"},
        {"{\"read_only\": 1}", "Parsing config file ({path}): Expected boolean for \"read_only\"\n"},
        {"{\"bind\": \"192.0.2.1\"}", "ERROR: Could not bind to port 0: Cannot assign requested address\n"},
        {"{\"pool_config\": []}", "Parsing config file ({path}): Expected object for \"pool_config\"\n"},
        {"{\"pool_config\": {\"n_workers\": \"4\"}}",
         "Parsing config file ({path}): Expected number for \"n_workers\"\n"},
        {"{\"headers\": {}}", "Parsing config file ({path}): Expected array for \"headers\"\n"},
        {"{\"headers\": [{\"pattern\": \"(\", \"set\": {}}]}",
         "Parsing config file ({path}): Invalid pattern \"(\" for \"headers\": Missing closing ')'\n"},
        {"{\"log_level\": 4}", "Invalid log level: 4\n"},
        {"{\"log_level\": 1000}", "Invalid log level: 255\n"},
        {"{\"port\": 80,}", "Error parsing config file: [0:11]: "},
        {"{\"root_dir\": \"/no/such/dir\"}", "No such file or directory\n"},
        {"<dir>", "Error reading config file \"{path}\": Is a directory\n"},
        {"{\"port\": \"\xff\"}", "Error reading config file \"{path}\": "},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh name per row (c0.json, c1.json and so on) keeps the directory row from colliding
        // with a regular file.
        std::string path = dirs.at("c" + std::to_string(n++) + ".json");
        if (c.content == "<dir>")
            std::filesystem::create_directories(path);
        else
            dirs.write(std::filesystem::path(path).filename().string(), c.content);
        std::string expected = c.err;
        // Replaces the first {path} only, which is enough as no row has two; 6 is the length of
        // the placeholder.
        if (std::size_t p = expected.find("{path}"); p != std::string::npos)
            expected.replace(p, 6, path);
        // The bind row's message quotes port 0, so it depends on this option. The wrongly typed
        // port row still fails, which shows that the file is checked even where an option
        // overrides the key.
        RunResult r = run_brenvale({{"--config-file", path, "-p", "0"}});
        EXPECT_EQ(r.exit_status, 1) << c.content;
        EXPECT_EQ(r.out, "") << c.content;
        if (expected.back() == '\n') {
            EXPECT_EQ(r.err, expected) << c.content;
        } else {
            // Cutting to the expected length is fine for a shorter standard error too: substr then
            // returns what there is and the comparison fails with both texts shown.
            EXPECT_EQ(r.err.substr(0, expected.size()), expected) << c.content;
        }
    }
}

TEST(ConfigFileE2E, BindAndReadOnlyKeys) {
    TempDir home;
    home.write(".config/brenvale/config.json", R"({"bind": "127.0.0.1", "read_only": true})");
    ServerProcess server({{}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", kUnset}}});
    server.root().write("f.txt", "kept");
    EXPECT_NE(exchange(server.port(), "GET /f.txt HTTP/1.1\r\n\r\n").find("200 OK"), std::string::npos);
    EXPECT_NE(exchange(server.port(), "DELETE /f.txt HTTP/1.1\r\n\r\n").find("403 FORBIDDEN"), std::string::npos);
    EXPECT_EQ(server.root().read("f.txt"), "kept");

    // Listening on 127.0.0.1 only: ::1 is refused.
    os::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(server.port());
    v6.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0);
    // Tells a refusal from a machine without IPv6 loopback, where connect would fail with another
    // error. errno has to be read before any further system call.
    EXPECT_EQ(errno, ECONNREFUSED);
    fd.reset();

    // The command line wins: "-b ::" listens everywhere again.
    ServerProcess everywhere({{"-b", "::"}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", kUnset}}});
    // Reaching a server bound to :: over IPv4 shows that its socket takes both families.
    Client ipv4(everywhere.port()); // connects to 127.0.0.1, or throws
    fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Only the port changes; family and address are still those set for the refused attempt, now
    // on a new socket.
    v6.sin6_port = htons(everywhere.port());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0) << std::strerror(errno);
    fd.reset();
}

// The example of the README: hashed assets cached for a year, HTML pages
// revalidated every time; index and error pages take no rule.
TEST(ConfigFileE2E, HeaderRulesOnFileAnswers) {
    TempDir home;
    // The raw string puts single backslashes into the file. It would end at the first closing
    // parenthesis directly followed by a quote, so the $ after (js|css) also keeps the literal
    // open.
    home.write(".config/brenvale/config.json", R"({"headers": [
        {"pattern": "\.html$", "set": {"Cache-Control": "no-cache"}},
        {"pattern": "^/assets/.*\.[0-9a-f]+\.(js|css)$", "set": {"Cache-Control": "max-age=31536000, immutable"}}
    ]})");
    ServerProcess server({{}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", kUnset}}});
    server.root().write("index.html", "<p>home</p>");
    server.root().write("assets/app.3f2a9c1e.js", "js");
    server.root().write("assets/app.js", "js");
    struct Row {
        std::string request;
        std::string cache_control; // "" for none
    };
    // "/" gets the .html rule through the index.html it serves. app.3f2a9c1e.js matches with
    // 3f2a9c1e as the hex part, while app.js has no such part between two dots. /gone.html fits
    // the first pattern but names no file, so it gets no header.
    const Row rows[] = {
        {"GET / HTTP/1.1\r\n\r\n", "no-cache"},
        {"HEAD /index.html HTTP/1.1\r\n\r\n", "no-cache"},
        {"GET /index.html HTTP/1.1\r\nrange: bytes=0-2\r\n\r\n", "no-cache"},
        {"GET /assets/app.3f2a9c1e.js HTTP/1.1\r\n\r\n", "max-age=31536000, immutable"},
        {"GET /assets/app.js HTTP/1.1\r\n\r\n", ""},
        {"GET /assets/ HTTP/1.1\r\n\r\n", ""},
        {"GET /gone.html HTTP/1.1\r\n\r\n", ""},
    };
    for (const Row& row : rows) {
        std::string answer = exchange(server.port(), row.request);
        std::size_t at = answer.find("\r\nCache-Control: ");
        // 17 is the length of the searched text: 2 for the line break, 13 for the name, 2 for the
        // colon and space. With no-cache the next line break is at at + 25, which leaves 25 - 17 =
        // 8 characters.
        std::string got = at == std::string::npos ? "" : answer.substr(at + 17, answer.find("\r\n", at + 2) - at - 17);
        EXPECT_EQ(got, row.cache_control) << row.request << answer;
    }
}

TEST(ConfigFileE2E, RootDirWithTildeAndPoolSettings) {
    TempDir home;
    home.write("www/hello.txt", "from the configured root");
    const std::uint16_t port = free_port();
    // The null for pending_buffer_size must be accepted as a value and not rejected as a wrong
    // type, or the server would not start.
    home.write(".config/brenvale/config.json", "{\"root_dir\": \"~/www\", \"port\": " + std::to_string(port) +
                                                   ", \"pool_config\": {\"pending_buffer_size\": null}}");
    ServerProcess server({{}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", kUnset}}});
    // ServerProcess passes its own -p, which wins over the file's port.
    std::string response = exchange(server.port(), "GET /hello.txt HTTP/1.1\r\n\r\n");
    // The blank line in the searched text ties the match to the start of the body.
    EXPECT_NE(response.find("\r\n\r\nfrom the configured root"), std::string::npos) << response;

    // A hand-over queue still serves every client.
    home.write(".config/brenvale/config.json",
               "{\"root_dir\": \"~/www\", \"pool_config\": {\"pending_buffer_size\": 0, \"n_workers\": 2}}");
    // The first server is still running, but it has answered a request by now, so rewriting the
    // file does not disturb its start.
    ServerProcess handover({{}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", kUnset}}});
    // Five requests are more than the two workers configured, so serving must go on after each
    // worker's first client.
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(exchange(handover.port(), "GET /hello.txt HTTP/1.1\r\n\r\n").find("200 OK"), std::string::npos);
}

} // namespace
} // namespace brenvale::e2e
