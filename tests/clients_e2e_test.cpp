// Real clients, used the way people use them: curl and wget, and a matrix of
// the clients nobody here wrote (load generators, a mirroring client, a
// segmented downloader), each skipped when it is not installed.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The number that follows `label` in a tool's report, or -1.
long long figure(const std::string& report, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(label + "\\s*([0-9]+)")))
        return -1;
    return std::stoll(m[1].str());
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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

// curl sends "Expect: 100-continue" for a body over 1 MiB and waits a second
// for the 100 before sending it anyway: the upload must not pay that wait.
TEST(CurlTest, LargeUploadIsInvitedAtOnce) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    ServerProcess server;
    TempDir source;
    const std::string body = random_bytes(5 << 20, 1);
    source.write("5MiB.bin", body);
    auto [status, out] = shell("curl -s -v -o /dev/null -w 'took %{time_total}\\n' --data-binary @" +
                               source.at("5MiB.bin") + " " + url(server, "/up.bin") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
    std::smatch took;
    ASSERT_TRUE(std::regex_search(out, took, std::regex("took ([0-9.]+)"))) << out;
    EXPECT_LT(std::stod(took[1].str()), 0.75) << out;
    EXPECT_TRUE(server.root().read("up.bin") == body);
    std::cout << "[ figures  ] curl --data-binary of 5 MiB: " << took[1].str() << " s" << std::endl;
}

TEST(CurlTest, ChunkedUploadStoresTheDecodedBytes) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    ServerProcess server({{"-k", "5"}});
    server.root().write("chunked.bin", "previous content");
    TempDir source;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100000}, std::size_t{3 << 20}}) {
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        source.write("body.bin", body);
        auto [status, out] = shell("curl -s -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' "
                                   "--data-binary @" +
                                   source.at("body.bin") + " " + url(server, "/chunked.bin"));
        EXPECT_EQ(status, 0) << size;
        EXPECT_EQ(out, "200") << size;
        EXPECT_TRUE(server.root().read("chunked.bin") == body) << size;
    }
}

TEST(WgetTest, ContinuesAPartialDownload) {
    if (!have("wget"))
        GTEST_SKIP() << "wget is not installed";
    ServerProcess server;
    const std::string content = random_bytes(3 << 20, 2);
    server.root().write("big.bin", content);
    TempDir target;
    target.write("big.bin", content.substr(0, 1000000));
    auto [status, out] = shell("cd " + target.path() + " && wget -q -c " + url(server, "/big.bin") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(target.read("big.bin") == content);
    EXPECT_NE(server.out().find("GET /big.bin 206 PARTIAL CONTENT\n"), std::string::npos) << server.out();
}

const std::string kKeepAlive = "-H 'Connection: keep-alive'";

TEST(ClientMatrixTest, H2loadSeesNoFailedRequest) {
    if (!have("h2load"))
        GTEST_SKIP() << "h2load (nghttp2-client) is not installed";
    ServerProcess server({{"-k", "5"}});
    server.root().write("1k.bin", random_bytes(1024, 3));
    for (const std::string& headers : {kKeepAlive, std::string()}) {
        auto [status, out] =
            shell("h2load --h1 -n 5000 -c 32 -m 1 " + headers + " " + url(server, "/1k.bin") + " 2>&1");
        EXPECT_EQ(status, 0) << headers << "\n" << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m,
                                      std::regex("requests: ([0-9]+) total, [0-9]+ started, [0-9]+ done, ([0-9]+) "
                                                 "succeeded, ([0-9]+) failed, ([0-9]+) errored, ([0-9]+) timeout")))
            << headers << "\n"
            << out;
        EXPECT_EQ(m[1].str(), "5000") << headers << "\n" << out;
        EXPECT_EQ(m[2].str(), "5000") << headers << "\n" << out;
        EXPECT_EQ(m[3].str() + " " + m[4].str() + " " + m[5].str(), "0 0 0") << headers << "\n" << out;
        std::smatch line;
        if (std::regex_search(out, line, std::regex("finished in [^\n]*")))
            std::cout << "[ figures  ] h2load --h1 " << (headers.empty() ? "" : headers + " ") << line[0].str()
                      << std::endl;
    }
}

TEST(ClientMatrixTest, ApacheBenchKeepAliveSeesNoFailedRequest) {
    if (!have("ab"))
        GTEST_SKIP() << "ab (apache2-utils) is not installed";
    ServerProcess server({{"-k", "5", "-r", "65535"}});
    server.root().write("1k.bin", random_bytes(1024, 4));
    // ab -k sends HTTP/1.0 requests with "Connection: Keep-Alive" and keeps a
    // connection only when the answer says "keep-alive": with the request cap
    // out of reach, every answer is kept alive.
    auto [status, out] = shell("ab -k -n 5000 -c 16 " + url(server, "/1k.bin") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(figure(out, "Complete requests:"), 5000) << out;
    EXPECT_EQ(figure(out, "Failed requests:"), 0) << out;
    EXPECT_EQ(figure(out, "Keep-Alive requests:"), 5000) << out;
    EXPECT_EQ(out.find("Non-2xx responses"), std::string::npos) << out;
    std::smatch line;
    if (std::regex_search(out, line, std::regex("Requests per second:[^\n]*")))
        std::cout << "[ figures  ] ab -k " << line[0].str() << std::endl;
}

TEST(ClientMatrixTest, WrkSeesNoSocketError) {
    if (!have("wrk"))
        GTEST_SKIP() << "wrk is not installed";
    ServerProcess server({{"-k", "5"}});
    server.root().write("1k.bin", random_bytes(1024, 5));
    for (const std::string& headers : {kKeepAlive, std::string(), std::string("-H 'Connection: close'")}) {
        auto [status, out] = shell("wrk -t 2 -c 32 -d 2s " + headers + " " + url(server, "/1k.bin") + " 2>&1");
        EXPECT_EQ(status, 0) << headers << "\n" << out;
        // wrk reports the line only when some count is not zero.
        EXPECT_EQ(out.find("Socket errors"), std::string::npos) << headers << "\n" << out;
        EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << headers << "\n" << out;
        std::smatch line;
        ASSERT_TRUE(std::regex_search(out, line, std::regex("([0-9]+) requests in [^\n]*"))) << headers << "\n" << out;
        EXPECT_GT(std::stoll(line[1].str()), 0) << headers << "\n" << out;
        std::cout << "[ figures  ] wrk " << (headers.empty() ? "" : headers + " ") << line[0].str() << std::endl;
    }
}

// A tree with files at every level, names that need encoding, a directory
// that holds only a directory, and a symbolic link to a directory (served as
// the directory it names).
void write_nested_tree(const TempDir& root) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.txt", ""},
        {"one.txt", "1"},
        {"page.html", "<html><body>static page</body></html>"},
        {"binary.bin", random_bytes(100000, 6)},
        {"large.bin", random_bytes(3 << 20, 7)},
        {"with space.txt", "spaced"},
        {"docs/inner.txt", "inner"},
        {"docs/deeper/b.bin", random_bytes(5000, 9)},
        {"docs/deeper/deepest/c.txt", "c"},
        {"my docs/caf\xc3\xa9 & co.txt", "accents"},
        {"only/sub/d.txt", "d"},
        {"index-like/index.htm", "not an index page"},
    };
    for (const auto& [name, content] : files)
        root.write(name, content);
    std::filesystem::create_directory_symlink("docs/deeper", root.at("link to deeper"));
}

// The trees are equal, file by file and byte by byte, every sub-directory
// included ("-r" also reports a directory saved as a file).
void expect_same_tree(const std::string& from, const std::string& to) {
    auto [status, out] = shell("diff -r '" + from + "' '" + to + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
}

// lftp walks the index pages and reuses its connection: it must neither
// stall for the keep-alive deadline nor meet a reset. It tells directories
// from files by the trailing "/" of their links.
TEST(ClientMatrixTest, LftpMirrorsThroughTheIndexPages) {
    if (!have("lftp"))
        GTEST_SKIP() << "lftp is not installed";
    ServerProcess server({{"-k", "5"}});
    write_nested_tree(server.root());
    TempDir mirror;
    const auto start = Clock::now();
    auto [status, out] =
        shell("cd " + mirror.path() + " && timeout 60 lftp -c 'mirror " + url(server, "/") + " out' 2>&1");
    const double took = seconds_since(start);
    EXPECT_EQ(status, 0) << out;
    EXPECT_LT(took, 5.0) << out;
    expect_same_tree(server.root().path(), mirror.at("out"));
    std::cout << "[ figures  ] lftp mirror of a nested tree: " << took << " s" << std::endl;
}

// rclone's http backend lists a directory from its index page, directories by
// their trailing "/". A second copy finds every file unchanged (size and
// modification time) and transfers nothing.
TEST(ClientMatrixTest, RcloneCopiesAndChecksANestedTree) {
    if (!have("rclone"))
        GTEST_SKIP() << "rclone is not installed";
    ServerProcess server({{"-k", "5"}});
    write_nested_tree(server.root());
    TempDir target;
    const std::string rclone = "RCLONE_CONFIG=/dev/null timeout 60 rclone --http-url " + url(server, "") + " ";
    auto [status, out] = shell(rclone + "copy -v :http: " + target.at("copy") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    expect_same_tree(server.root().path(), target.at("copy"));

    auto [check_status, check_out] = shell(rclone + "check :http: " + target.at("copy") + " 2>&1");
    EXPECT_EQ(check_status, 0) << check_out;
    std::smatch differences;
    ASSERT_TRUE(std::regex_search(check_out, differences, std::regex("([0-9]+) differences found"))) << check_out;
    EXPECT_EQ(differences[1].str(), "0") << check_out;
    std::smatch matching;
    ASSERT_TRUE(std::regex_search(check_out, matching, std::regex("([0-9]+) matching files"))) << check_out;
    std::size_t files = 0; // every file of the tree, those behind the link included
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             server.root().path(), std::filesystem::directory_options::follow_directory_symlink))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(matching[1].str(), std::to_string(files)) << check_out;

    const std::size_t gets_before = server.out().size();
    auto [again_status, again_out] = shell(rclone + "copy -v :http: " + target.at("copy") + " 2>&1");
    EXPECT_EQ(again_status, 0) << again_out;
    EXPECT_NE(again_out.find("There was nothing to transfer"), std::string::npos) << again_out;
    // The second time only index pages were fetched: no GET of a file.
    std::istringstream second(server.out().substr(gets_before));
    for (std::string line; std::getline(second, line);) {
        if (line.starts_with("GET ")) {
            EXPECT_TRUE(line.ends_with("/ 200 OK")) << line;
        }
    }
}

TEST(ClientMatrixTest, Aria2SixteenConnectionsAssembleALargeFile) {
    if (!have("aria2c"))
        GTEST_SKIP() << "aria2c is not installed";
    ServerProcess server({{"-k", "5"}});
    const std::string content = random_bytes(32 << 20, 8);
    server.root().write("large.bin", content);
    TempDir target;
    auto [status, out] = shell("timeout 120 aria2c -q -x16 -s16 -k1M --allow-overwrite=true -d " + target.path() + " " +
                               url(server, "/large.bin") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(target.read("large.bin") == content);
    // The pieces came over several connections as ranges.
    const std::string log = server.out();
    std::size_t ranges = 0;
    for (std::size_t p = log.find("GET /large.bin 206"); p != std::string::npos;
         p = log.find("GET /large.bin 206", p + 1))
        ++ranges;
    EXPECT_GE(ranges, 2u) << log;
}

} // namespace
} // namespace brenvale::e2e
