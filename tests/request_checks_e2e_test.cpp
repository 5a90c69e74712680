// The refusals made before any handler runs, over raw sockets against the
// real binary: writes that a browser marks as coming from another site, and
// on a server that listens on a loopback address only, requests whose "Host"
// is not a name of this machine (DNS rebinding). Each row gives the request
// bytes, the status line that must come back and what the root holds after
// it.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brenvale::e2e {
namespace {

// With no line break in the response, find gives npos and substr returns the whole string, so an
// empty answer yields "" and fails the comparison in expect_rows instead of throwing.
std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// One request and its expected outcome. "what" only labels failures; "status_line" is compared
// whole, protocol version included, so a row that asks with HTTP/1.0 has to expect "HTTP/1.0 200
// OK".
struct Row {
    std::string what;
    std::string request;
    std::string status_line;
};

// Sends the rows in order to the same server, so a row sees what earlier rows left in the root.
// The checks are EXPECTs: a failing row is reported and the rest still run.
void expect_rows(const ServerProcess& server, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const std::string got = exchange(server.port(), row.request);
        EXPECT_EQ(status_line(got), row.status_line) << row.what << "\n" << row.request;
        // A refusal must also carry the standard error page. Only the end of the response is
        // compared, which leaves the headers free to change.
        if (row.status_line == "HTTP/1.1 403 FORBIDDEN") {
            EXPECT_TRUE(got.ends_with(error_page("403 FORBIDDEN"))) << row.what;
        }
    }
}

TEST(CrossSiteWriteE2E, WritesFromAnotherSiteChangeNothing) {
    ServerProcess server;
    const TempDir& root = server.root();
    // The port is known only once the server runs, so the "Host" and the server's own origin are
    // built from it here.
    const std::string self = "127.0.0.1:" + std::to_string(server.port());
    // "headers" goes in unchanged before "Content-Length", so it must be empty or consist of whole
    // lines that each end in "\r\n". The body "wrote" is the five bytes announced; changing one
    // means changing the other.
    auto post = [&](const std::string& name, const std::string& headers) {
        return "POST /" + name + " HTTP/1.1\r\nHost: " + self + "\r\n" + headers + "Content-Length: 5\r\n\r\nwrote";
    };
    // Here the final "\r\n" is the blank line that ends the head, so "headers" follows the same
    // rule as in post.
    auto del = [&](const std::string& name, const std::string& headers) {
        return "DELETE /" + name + " HTTP/1.1\r\nHost: " + self + "\r\n" + headers + "\r\n";
    };
    // The file must exist before the first batch: one row tries to overwrite it, two try to delete
    // it, and the GET row reads it.
    root.write("kept.txt", "kept");
    expect_rows(
        server,
        {
            {"cross-site POST", post("cross.txt", "Sec-Fetch-Site: cross-site\r\n"), "HTTP/1.1 403 FORBIDDEN"},
            {"same-site POST (another port of this host)", post("site.txt", "Sec-Fetch-Site: same-site\r\n"),
             "HTTP/1.1 403 FORBIDDEN"},
            {"POST from another origin, no fetch metadata", post("origin.txt", "Origin: http://evil.example\r\n"),
             "HTTP/1.1 403 FORBIDDEN"},
            {"POST from another port", post("port.txt", "Origin: http://127.0.0.1:1\r\n"), "HTTP/1.1 403 FORBIDDEN"},
            {"POST from an opaque origin", post("null.txt", "Origin: null\r\n"), "HTTP/1.1 403 FORBIDDEN"},
            {"cross-site POST over the kept file", post("kept.txt", "Sec-Fetch-Site: cross-site\r\n"),
             "HTTP/1.1 403 FORBIDDEN"},
            {"cross-site DELETE", del("kept.txt", "Sec-Fetch-Site: cross-site\r\n"), "HTTP/1.1 403 FORBIDDEN"},
            {"DELETE from another origin", del("kept.txt", "Origin: http://evil.example\r\n"),
             "HTTP/1.1 403 FORBIDDEN"},
            {"cross-site GET is a read", "GET /kept.txt HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n",
             "HTTP/1.1 200 OK"},
        });
    // A 403 alone would not prove that nothing happened. The content would be "wrote" after an
    // upload that went through, and the file would be gone after a deletion.
    EXPECT_EQ(root.read("kept.txt"), "kept");
    // Each of these names is used by one refused POST, so a file that exists points to the row
    // that got through.
    for (const char* name : {"cross.txt", "site.txt", "origin.txt", "port.txt", "null.txt"})
        EXPECT_FALSE(std::filesystem::exists(root.at(name))) << name;

    // This batch has to follow the checks above, because its last row really deletes kept.txt.
    // Using the same server also shows that the earlier refusals do not affect later requests.
    expect_rows(
        server,
        {
            {"same-origin POST", post("same.txt", "Sec-Fetch-Site: same-origin\r\n"), "HTTP/1.1 200 OK"},
            {"POST typed by the user", post("none.txt", "Sec-Fetch-Site: none\r\n"), "HTTP/1.1 200 OK"},
            {"POST with its own origin", post("own.txt", "Origin: http://" + self + "\r\n"), "HTTP/1.1 200 OK"},
            {"POST naming no site (curl)", post("plain.txt", ""), "HTTP/1.1 200 OK"},
            {"DELETE with its own origin", del("kept.txt", "Origin: http://" + self + "\r\n"), "HTTP/1.1 200 OK"},
        });
    for (const char* name : {"same.txt", "none.txt", "own.txt", "plain.txt"})
        EXPECT_EQ(root.read(name), "wrote") << name;
    EXPECT_FALSE(std::filesystem::exists(root.at("kept.txt")));
    // Requests refused before a handler runs still get their line in the request log.
    EXPECT_NE(server.out().find("POST /cross.txt 403 FORBIDDEN\n"), std::string::npos) << server.out();
}

TEST(RebindingE2E, LoopbackListenerAnswersOnlyLoopbackAndAllowedHosts) {
    // The option is given twice and both names must count. "NAS.lan" is asked for below as
    // "nas.LAN", so the comparison has to ignore case.
    ServerProcess server({{"-b", "127.0.0.1", "--allow-host", "files.example", "--allow-host", "NAS.lan"}});
    const TempDir& root = server.root();
    root.write("a.txt", "A");
    const std::string port = std::to_string(server.port());
    // "host" is sent exactly as given, so each row decides whether a port follows the name.
    auto get = [](const std::string& host) {
        return "GET /a.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    };
    // Names below "localhost" are accepted, but names below an allowed host are not:
    // "app.Localhost" gets 200 while "x.files.example" gets 403. A request without "Host" is
    // answered. The last three rows show that the check also covers writes and the built-in
    // routes, not just file reads.
    expect_rows(server, {
                            {"127.0.0.1", get("127.0.0.1:" + port), "HTTP/1.1 200 OK"},
                            {"127.0.0.2", get("127.0.0.2:" + port), "HTTP/1.1 200 OK"},
                            {"localhost", get("localhost:" + port), "HTTP/1.1 200 OK"},
                            {"a name under .localhost", get("app.Localhost:" + port), "HTTP/1.1 200 OK"},
                            {"::1", get("[::1]:" + port), "HTTP/1.1 200 OK"},
                            {"an allowed name", get("files.example:" + port), "HTTP/1.1 200 OK"},
                            {"an allowed name in other case, no port", get("nas.LAN"), "HTTP/1.1 200 OK"},
                            {"no Host", "GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
                            {"a rebound name", get("evil.example:" + port), "HTTP/1.1 403 FORBIDDEN"},
                            {"a rebound name without port", get("evil.example"), "HTTP/1.1 403 FORBIDDEN"},
                            {"a name under an allowed one", get("x.files.example"), "HTTP/1.1 403 FORBIDDEN"},
                            {"a LAN address", get("192.168.1.20:" + port), "HTTP/1.1 403 FORBIDDEN"},
                            {"a malformed Host", get("localhost:" + port + ":1"), "HTTP/1.1 403 FORBIDDEN"},
                            {"an upload through a rebound name",
                             "POST /a.txt HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1\r\n\r\nX",
                             "HTTP/1.1 403 FORBIDDEN"},
                            {"a deletion through a rebound name",
                             "DELETE /a.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 FORBIDDEN"},
                            {"a built-in route through a rebound name",
                             "GET /hello HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 FORBIDDEN"},
                        });
    // An upload that got through would have left "X" here, and a deletion would have removed the
    // file.
    EXPECT_EQ(root.read("a.txt"), "A");
}

TEST(RebindingE2E, AllowedHostsComeFromTheConfigurationFileToo) {
    TempDir config;
    config.write("hosts.json", R"({"allowed_hosts": ["cfg.example"]})");
    // The address still comes from the command line; the file supplies only the allowed name. It
    // lives in a directory of its own, outside the server's root.
    ServerProcess server(Options({"-b", "127.0.0.1", "--config-file", config.at("hosts.json")}));
    server.root().write("a.txt", "A");
    auto get = [](const std::string& host) { return "GET /a.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
    // The second row shows that a name in the file adds to what is accepted and does not switch
    // the check off.
    expect_rows(server, {
                            {"a name from the file", get("cfg.example"), "HTTP/1.1 200 OK"},
                            {"another name", get("evil.example"), "HTTP/1.1 403 FORBIDDEN"},
                        });
}

TEST(RebindingE2E, OtherListenersAnswerEveryHost) {
    ServerProcess server; // every interface
    server.root().write("a.txt", "A");
    // Neither host was allowed by an option. The same LAN address is refused by the loopback
    // listener in the test above, so the listening address is what makes the difference.
    expect_rows(server,
                {
                    {"a public name", "GET /a.txt HTTP/1.1\r\nHost: files.example.org\r\n\r\n", "HTTP/1.1 200 OK"},
                    {"a LAN address", "GET /a.txt HTTP/1.1\r\nHost: 192.168.1.20:8080\r\n\r\n", "HTTP/1.1 200 OK"},
                });
}

} // namespace
} // namespace brenvale::e2e
