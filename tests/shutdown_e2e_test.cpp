// The graceful stop: SIGTERM or SIGINT closes the listener and the idle
// connections at once, lets requests in service finish (up to the shutdown
// timeout), prints "Shutting down." and exits with status 0; a second signal
// ends the process at once with 128 + its number.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& path, std::size_t size) {
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>('a' + i % 23);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t at = 0; at < size; at += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - at)));
}

// Waits until the server's standard output holds `text`.
bool wait_for_output(const ServerProcess& server, const std::string& text, std::chrono::milliseconds wait = 5s) {
    const auto deadline = Clock::now() + wait;
    while (server.out().find(text) == std::string::npos) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ShutdownTest, DownloadInProgressFinishesNewClientsAreRefused) {
    constexpr std::size_t kSize = 32u << 20;
    ServerProcess server({{"-n", "2", "-k", "30"}});
    write_file(server.root().at("big.bin"), kSize);
    server.root().write("a.txt", "A");

    // A kept-alive connection waiting for its next request.
    Client idle(server.port());
    idle.send("GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_NE(idle.read_response().find("200 OK"), std::string::npos);

    // A slow download: a small receive buffer, nothing read yet.
    Client download(server.port());
    int small = 64 * 1024;
    ::setsockopt(download.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    download.send("GET /big.bin HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_for_output(server, "GET /big.bin 200 OK\n"));

    ::kill(server.pid(), SIGTERM);
    EXPECT_TRUE(idle.closed_by_peer(2s)) << "the idle connection closes at once";
    // The listener is closed: a new client is refused.
    std::this_thread::sleep_for(100ms);
    auto [rc, refused] = shell("curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:" +
                               std::to_string(server.port()) + "/a.txt");
    EXPECT_EQ(refused, "000");
    EXPECT_NE(rc, 0);

    // The download then completes byte for byte at full speed.
    std::string got = download.read_all(20s);
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(got.substr(0, head_end).find("Content-Length: 33554432"), std::string::npos);
    const std::string body = got.substr(head_end + 4);
    EXPECT_EQ(body.size(), kSize);
    bool intact = body.size() == kSize;
    for (std::size_t i = 0; intact && i < body.size(); i += 4093)
        intact = body[i] == static_cast<char>('a' + (i % (1 << 20)) % 23);
    EXPECT_TRUE(intact);

    EXPECT_EQ(server.stop(), 0);
    const std::string out = server.out();
    EXPECT_TRUE(out.starts_with("Sever listening on port ")) << out;
    // Request lines of different connections may come in either order.
    EXPECT_NE(out.find("GET /a.txt 200 OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("GET /big.bin 200 OK\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(" OK\nShutting down.\n")) << out;
}

TEST(ShutdownTest, SecondSignalEndsTheDrainAtOnce) {
    struct Case {
        int first;
        int second;
        int status;
    };
    const Case cases[] = {{SIGTERM, SIGINT, 130}, {SIGINT, SIGTERM, 143}, {SIGTERM, SIGTERM, 143}};
    for (const Case& c : cases) {
        ServerProcess server({{"-n", "2"}});
        Client sleeper(server.port());
        sleeper.send("GET /sleep HTTP/1.1\r\n\r\n"); // in service for 5 s
        std::this_thread::sleep_for(200ms);
        const auto start = Clock::now();
        ::kill(server.pid(), c.first);
        std::this_thread::sleep_for(200ms);
        ::kill(server.pid(), c.second);
        const int status = server.wait_for_exit(5s);
        EXPECT_EQ(status, c.status) << c.first << " then " << c.second;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
    }
}

TEST(ShutdownTest, RequestsStillInServiceAtTheTimeoutEndWithTheProcess) {
    ServerProcess server({{"-n", "2", "--shutdown-timeout", "0.5"}});
    Client endless(server.port());
    endless.send("GET /inf HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(endless.read_at_least(1024, 2s).empty());
    const auto start = Clock::now();
    ::kill(server.pid(), SIGTERM);
    // Keep reading so that the endless body is in service, not stalled.
    std::string rest = endless.read_all(10s);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(waited, 0.4);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(server.wait_for_exit(5s), 0);
    EXPECT_TRUE(server.out().ends_with("Shutting down.\n")) << server.out();
    // The cut is reported on the diagnostic log, at the default level.
    EXPECT_NE(server.err().find("ERROR: Shutdown timeout reached; 1 response cut short\n"), std::string::npos)
        << server.err();
}

// Standard output a pipe whose reader never reads: once the pipe is full the
// threads writing request lines block, the drain runs out of time, and the
// last flush would wait for them for ever. A second signal must still end the
// process.
TEST(ShutdownTest, SecondSignalEndsAServerStuckOnAFullLogPipe) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::uint16_t port = free_port();
    // A file deep in a tree, so that each request line is long.
    TempDir root;
    std::string deep;
    for (int i = 0; i < 9; ++i) {
        deep += std::string(200, static_cast<char>('a' + i)) + "/";
        ASSERT_EQ(::mkdir(root.at(deep).c_str(), 0755), 0);
    }
    root.write(deep + "a.txt", "a");
    const int pid = spawn({"-p", std::to_string(port), "-d", root.path(), "-n", "2", "-k", "60", "--shutdown-timeout", "0.5"},
                          {}, root.path(), "/dev/fd/" + std::to_string(out[1]), "/dev/null");
    ::close(out[1]);
    // The start-up line arrives; after it nothing is read from the pipe.
    char first[64];
    ASSERT_GT(::read(out[0], first, sizeof first), 0);

    // Kept-alive requests with long request lines until the server stops
    // answering: its log pipe is full, the lines gathered meanwhile have
    // reached what a loop holds before it waits, and every thread waits to
    // write.
    Client client(port);
    const std::string get = "GET /" + deep + "a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    bool stuck = false;
    int answered = 0;
    for (int i = 0; i < 5000 && !stuck; ++i) {
        client.send(get);
        stuck = client.read_response(2s).empty();
        answered += stuck ? 0 : 1;
    }
    ASSERT_TRUE(stuck) << "the server kept answering with a full log pipe";
    EXPECT_GT(answered, 100);

    ::kill(pid, SIGTERM);
    // The drain runs out of time (0.5 s); the process is then stuck in its
    // last flush until another signal.
    EXPECT_EQ(wait_for(pid, 1500ms), std::nullopt);
    ::kill(pid, SIGTERM);
    std::optional<int> status = wait_for(pid, 3s);
    if (!status) {
        ::kill(pid, SIGKILL);
        (void)wait_for(pid, 3s);
    }
    ::close(out[0]);
    EXPECT_EQ(status, std::optional<int>(-SIGTERM)); // ended by the signal's default action
}

} // namespace
} // namespace brenvale::e2e
