// Real clients, used the way people use them: curl and wget.
#include "harness.hpp"

#include <gtest/gtest.h>

namespace brenvale::e2e {
namespace {

std::string url(const ServerProcess& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

bool have(const std::string& tool) {
    return shell("command -v " + tool + " >/dev/null 2>&1").first == 0;
}

TEST(CurlTest, GetHeadRangeUploadDeleteAndBasicAuth) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    ServerProcess server;
    server.root().write("doc.txt", "0123456789");
    struct Case {
        std::string args;
        std::string out;
    };
    const Case cases[] = {
        {"-s " + url(server, "/doc.txt"), "0123456789"},
        {"-s -r 2-4 " + url(server, "/doc.txt"), "234"},
        {"-s -o /dev/null -w '%{http_code} %{size_download}' " + url(server, "/missing"), "404 173"},
        {"-s -I " + url(server, "/doc.txt") +
             " | tr -d '\\r' | grep -c -e 'Content-Length: 10' -e 'Content-Type: text/plain'",
         "2\n"},
        {"-s --data-binary 'posted bytes' " + url(server, "/new.txt") + " -o /dev/null -w '%{http_code}'", "200"},
        {"-s -u lynx:lynx " + url(server, "/priv"), "Secret message"},
        {"-s -o /dev/null -w '%{http_code}' -u lynx:wrong " + url(server, "/priv"), "401"},
        {"-s -L " + url(server, "/redirect"), "Hello friend!"},
    };
    for (const Case& c : cases) {
        auto [status, out] = shell("curl " + c.args);
        EXPECT_EQ(status, 0) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }
    EXPECT_EQ(server.root().read("new.txt"), "posted bytes");
    auto [status, out] = shell("curl -s -X DELETE -o /dev/null -w '%{http_code}' " + url(server, "/new.txt"));
    EXPECT_EQ(out, "200");
    EXPECT_EQ(shell("test -e " + server.root().at("new.txt")).first, 1);
}

TEST(WgetTest, MirrorsATreeThroughTheIndexPages) {
    if (!have("wget"))
        GTEST_SKIP() << "wget is not installed";
    ServerProcess server;
    const TempDir& root = server.root();
    root.write("top.txt", "top");
    root.write("docs/a.txt", std::string(5000, 'a'));
    root.write("docs/deeper/b.bin", std::string("\x00\x01\x02 binary", 10));
    root.write("my docs/caf\xc3\xa9 & co.txt", "accents");
    root.write("docs/page.html", "<html><body>static page</body></html>");
    TempDir mirror;
    auto [status, out] =
        shell("cd " + mirror.path() + " && wget -q -r -np -nH -R 'index.html*' " + url(server, "/") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    // wget saves each directory's index page as "<dir>/index.html"; drop them
    // before comparing the trees.
    (void)shell("cd " + mirror.path() + " && find . -name 'index.html*' -delete");
    auto [diff_status, diff_out] = shell("diff -r " + root.path() + " " + mirror.path() + " 2>&1");
    EXPECT_EQ(diff_status, 0) << diff_out;
}

} // namespace
} // namespace brenvale::e2e
