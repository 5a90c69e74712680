// End-to-end tests of uploads against the real binary: an upload leaves no
// name behind until it is complete, not even when the server is killed, no
// client can see, read or remove a file being uploaded, and large bodies are
// stored byte for byte.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brenvale::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

std::string status_of(std::string_view response) {
    if (response.size() < 12 || !response.starts_with("HTTP/1."))
        return "";
    return std::string(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Every name under `dir`, hidden ones included, with the content of each file
// ("<dir>" for a directory).
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_directory()) {
            out[name] = "<dir>";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// The sizes of the files the server `pid` holds open under `root` that have
// no name any more: the unnamed files of uploads in progress.
std::vector<std::uintmax_t> unnamed_open_files(int pid, const std::string& root) {
    std::vector<std::uintmax_t> sizes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(fd.path(), ec).string();
        if (ec || !target.starts_with(root + "/") || !target.ends_with(" (deleted)"))
            continue;
        struct stat st;
        if (::stat(fd.path().c_str(), &st) == 0)
            sizes.push_back(static_cast<std::uintmax_t>(st.st_size));
    }
    return sizes;
}

// Polls until the server holds `count` unnamed files under its root with at
// least `bytes` bytes each; false after 20 s.
bool wait_for_unnamed_files(const ServerProcess& server, std::size_t count, std::uintmax_t bytes) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto sizes = unnamed_open_files(server.pid(), server.root().path());
        std::size_t big = 0;
        for (auto size : sizes)
            big += size >= bytes ? 1 : 0;
        if (big >= count)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Starts an upload of `announced` bytes to `target`, waits for the server's
// 100 Continue and sends the first `sent` bytes of `body`.
void begin_upload(Client& client, const std::string& target, std::size_t announced, std::string_view sent) {
    client.send("POST " + target + " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(announced) +
                "\r\n\r\n");
    ASSERT_EQ(client.read_at_least(25), "HTTP/1.1 100 Continue\r\n\r\n") << target;
    client.send(std::string(sent));
}

TEST(UploadCrashTest, KillDuringUploadsLeavesTheDirectoryAsItWas) {
    ServerProcess server;
    server.root().write("doc.txt", "previous content");
    server.root().write("sub/page.html", "page");
    ASSERT_EQ(status_of(exchange(server.port(), "GET /doc.txt HTTP/1.1\r\nConnection: close\r\n\r\n")), "200");
    const auto before = tree(server.root().path());

    // One upload replaces a file, one creates a new name; both are cut by
    // kill -9 with a mebibyte of their body written.
    const std::string part(kMiB, 'p');
    Client replacing(server.port());
    Client creating(server.port());
    begin_upload(replacing, "/doc.txt", 64 * kMiB, part);
    begin_upload(creating, "/sub/fresh.bin", 64 * kMiB, part);
    ASSERT_TRUE(wait_for_unnamed_files(server, 2, kMiB)) << "the server holds no unnamed upload files of a mebibyte";
    ASSERT_EQ(tree(server.root().path()), before) << "a name appeared during the uploads";

    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    EXPECT_EQ(server.stop(), -SIGKILL);
    EXPECT_EQ(tree(server.root().path()), before);

    // A server started again on the same root serves what was there.
    ServerProcess again(Options({}, {}, server.root().path()));
    EXPECT_EQ(body_of(exchange(again.port(), "GET /doc.txt HTTP/1.1\r\nConnection: close\r\n\r\n")),
              "previous content");
    std::string index = body_of(exchange(again.port(), "GET /sub HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(index.find(">page.html<"), std::string::npos) << index;
    EXPECT_EQ(index.find("fresh"), std::string::npos) << index;
    EXPECT_EQ(index.find("upload-"), std::string::npos) << index;
}

TEST(UploadInProgressTest, IsNeitherListedNorReadableNorDeletable) {
    ServerProcess server;
    server.root().write("doc.txt", "previous content");
    // What a crash leaves on a file system without unnamed files.
    const std::string leftover = ".doc.txt.upload-Ab3xYz";
    server.root().write(leftover, "partial");
    const std::string index_before = body_of(exchange(server.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(index_before.find(">doc.txt<"), std::string::npos) << index_before;
    EXPECT_EQ(index_before.find("upload-"), std::string::npos) << index_before;
    const auto before = tree(server.root().path());

    const std::string body = pseudo_random_bytes(4 * kMiB, 7);
    Client uploading(server.port());
    begin_upload(uploading, "/doc.txt", body.size(), std::string_view(body).substr(0, kMiB));
    ASSERT_TRUE(wait_for_unnamed_files(server, 1, kMiB));

    EXPECT_EQ(tree(server.root().path()), before);
    EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), index_before);
    EXPECT_EQ(body_of(exchange(server.port(), "GET /doc.txt HTTP/1.1\r\nConnection: close\r\n\r\n")),
              "previous content");
    struct Case {
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {"GET /" + leftover + " HTTP/1.1\r\n\r\n", "404"},
        {"HEAD /" + leftover + " HTTP/1.1\r\n\r\n", "404"},
        {"GET /" + leftover + " HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", "404"},
        {"DELETE /" + leftover + " HTTP/1.1\r\n\r\n", "404"},
        {"POST /" + leftover + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", "404"},
    };
    for (const Case& c : cases) {
        Reply r = ask_once(server.port(), c.request);
        EXPECT_EQ(status_of(r.bytes), c.status) << c.request;
        EXPECT_EQ(r.bytes.find("partial"), std::string::npos) << c.request;
    }
    EXPECT_EQ(server.root().read(leftover), "partial");

    uploading.send(body.substr(kMiB));
    std::string answer = uploading.read_response(30s, true);
    EXPECT_EQ(status_of(answer), "200") << answer;
    EXPECT_TRUE(server.root().read("doc.txt") == body) << "doc.txt differs from the uploaded body";
    auto after = tree(server.root().path());
    after["doc.txt"] = before.at("doc.txt");
    EXPECT_EQ(after, before);
}

// A large body moves from the socket to the file by splice; a client that
// stops sending half way is still cut off at the stall limit, and the upload
// leaves nothing behind, not even an open file.
TEST(UploadStallTest, StalledLargeUploadFailsAtTheStallLimitAndLeavesNothing) {
    ServerProcess server(Options({}, {{"BRENVALE_STALL_TIMEOUT_MS", "300"}}));
    server.root().write("doc.txt", "previous content");
    const auto before = tree(server.root().path());
    Client client(server.port());
    client.send("POST /doc.txt HTTP/1.1\r\nContent-Length: " + std::to_string(64 * kMiB) + "\r\n\r\n" +
                std::string(2 * kMiB, 's'));
    ASSERT_TRUE(wait_for_unnamed_files(server, 1, 2 * kMiB));
    const auto start = Clock::now();
    Reply reply = client.read_until_close(10s);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(reply.closed);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(reply.bytes.empty() || status_of(reply.bytes) == "500") << reply.bytes.substr(0, 200);
    EXPECT_EQ(tree(server.root().path()), before);
    const auto deadline = Clock::now() + 5s;
    while (!unnamed_open_files(server.pid(), server.root().path()).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(unnamed_open_files(server.pid(), server.root().path()), std::vector<std::uintmax_t>{});
    while (server.err().find("Connection timed out") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(server.err().find("Connection timed out"), std::string::npos) << server.err();
}

// Returns "" when `stored` equals `expected`, else where they first differ.
std::string compare_bytes(const std::string& stored, const std::string& expected) {
    if (stored == expected)
        return "";
    std::size_t n = std::min(stored.size(), expected.size());
    std::size_t i = 0;
    while (i < n && stored[i] == expected[i])
        ++i;
    return "stored " + std::to_string(stored.size()) + " bytes, expected " + std::to_string(expected.size()) +
           "; first difference at byte " + std::to_string(i);
}

TEST(LargeUploadTest, SixtyFourMebibytesAreStoredExactly) {
    ServerProcess server;
    const std::string body = pseudo_random_bytes(64 * kMiB, 64);
    const std::string previous = pseudo_random_bytes(65 * kMiB, 65); // longer: no old tail may stay
    server.root().write("big.bin", previous);

    // Head and the start of the body in one send, so some of the body sits in
    // the server's read buffer before the rest arrives.
    Client client(server.port());
    client.send("POST /big.bin HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = client.read_response(60s, true);
    EXPECT_EQ(status_of(answer), "200") << answer;
    EXPECT_EQ(compare_bytes(server.root().read("big.bin"), body), "");

    // The same through curl, which waits for a 100 Continue before a body
    // this large.
    if (shell("command -v curl >/dev/null").first != 0)
        GTEST_SKIP() << "curl is not installed";
    const std::string source = server.home().at("64m.bin");
    {
        std::ofstream out(source, std::ios::binary);
        out << previous.substr(0, 64 * kMiB);
    }
    auto [status, code] = shell("curl -s -o /dev/null -w '%{http_code}' --data-binary @" + source +
                                " http://127.0.0.1:" + std::to_string(server.port()) + "/curl.bin");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(compare_bytes(server.root().read("curl.bin"), previous.substr(0, 64 * kMiB)), "");
}

} // namespace
} // namespace brenvale::e2e
