// Waiting connections hold no worker: idle sockets, heads that arrive in
// pieces and slow downloads park in the kernel while a small pool serves
// everyone else; clients stalled in the middle of a request are cut off by
// the head and stall limits (shortened here through BRENVALE_STALL_TIMEOUT_MS).
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A request on a new connection, answered in full; its time in seconds.
double timed_get(std::uint16_t port, const std::string& path, const std::string& body) {
    const auto start = Clock::now();
    Client c(port);
    c.send("GET " + path + " HTTP/1.1\r\n\r\n");
    std::string reply = c.read_response(10s);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_TRUE(reply.size() >= body.size() && reply.compare(reply.size() - body.size(), body.size(), body) == 0)
        << reply;
    return seconds_since(start);
}

// The large test file repeats a block of a prime length, so that a shifted
// or repeated piece of the body does not match; twice over, so that any
// stretch of up to kPeriod bytes starting anywhere in the block is one
// compare.
constexpr std::size_t kPeriod = 65521;
const std::string& pattern_twice() {
    static const std::string twice = [] {
        std::string block(kPeriod, '\0');
        std::uint32_t x = 12345;
        for (char& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>('a' + (x >> 16) % 26);
        }
        return block + block;
    }();
    return twice;
}

// True when `bytes` are the file's bytes from `offset` on.
bool matches_pattern(std::string_view bytes, std::size_t offset) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kPeriod);
        if (bytes.substr(0, take) != std::string_view(pattern_twice()).substr(offset % kPeriod, take))
            return false;
        bytes.remove_prefix(take);
        offset += take;
    }
    return true;
}

void write_pattern_file(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t at = 0; at < size; at += kPeriod)
        out.write(pattern_twice().data(), static_cast<std::streamsize>(std::min(kPeriod, size - at)));
}

// Reads up to `limit` bytes that are available within `wait`; -1 on end of
// stream or error.
long read_some(int fd, char* buffer, std::size_t limit, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return 0;
    ssize_t n = ::recv(fd, buffer, limit, 0);
    return n <= 0 ? -1 : static_cast<long>(n);
}

TEST(ParkedConnectionsTest, IdleConnectionsLeaveWorkersFree) {
    ServerProcess server({{"-n", "2", "-k", "30"}});
    server.root().write("a.txt", "A");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<Client>(server.port()));
    // Also keep-alive connections waiting between requests.
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>(server.port()));
        idle.back()->send("GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_NE(idle.back()->read_response().find("200 OK"), std::string::npos);
    }
    EXPECT_LT(timed_get(server.port(), "/a.txt", "A"), 1.0);
    // The waiting connections are still open and still served.
    idle.back()->send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_NE(idle.back()->read_response().find("Connection: keep-alive"), std::string::npos);
}

TEST(ParkedConnectionsTest, DribbledHeadDoesNotDelayAnotherClient) {
    ServerProcess server({{"-n", "1"}});
    server.root().write("a.txt", "A");
    const std::string head = "GET /a.txt HTTP/1.1\r\nX-Slow: dribbled\r\n\r\n";
    std::atomic<bool> started = false;
    std::string dribbled_reply;
    std::jthread dribbler([&] {
        Client c(server.port());
        for (char byte : head) {
            c.send(std::string(1, byte));
            started = true;
            std::this_thread::sleep_for(50ms);
        }
        dribbled_reply = c.read_response();
    });
    while (!started)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 5; ++i)
        EXPECT_LT(timed_get(server.port(), "/a.txt", "A"), 0.5) << "request " << i;
    dribbler.join();
    EXPECT_NE(dribbled_reply.find("200 OK"), std::string::npos) << dribbled_reply;
}

TEST(ParkedConnectionsTest, SlowDownloadsHoldNoWorkerAndCompleteIntact) {
    constexpr std::size_t kSize = 64u << 20;
    constexpr int kClients = 50;
    ServerProcess server({{"-n", "2"}});
    write_pattern_file(server.root().at("big.bin"), kSize);
    server.root().write("a.txt", "A");

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        int small = 64 * 1024;
        ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        clients.back()->send("GET /big.bin HTTP/1.1\r\n\r\n");
    }
    // Each client reads 64 KiB per second for two seconds.
    std::vector<std::string> heads(kClients);
    std::vector<std::size_t> body_read(kClients, 0);
    std::vector<bool> bad(kClients, false);
    std::vector<char> buffer(1 << 20);
    auto consume = [&](int i, std::size_t limit, std::chrono::milliseconds wait) {
        long n = read_some(clients[static_cast<std::size_t>(i)]->fd(), buffer.data(), limit, wait);
        if (n < 0)
            return false;
        std::size_t k = 0;
        std::string& head = heads[static_cast<std::size_t>(i)];
        while (k < static_cast<std::size_t>(n) && head.find("\r\n\r\n") == std::string::npos)
            head += buffer[k++];
        std::string_view body(buffer.data() + k, static_cast<std::size_t>(n) - k);
        if (!matches_pattern(body, body_read[static_cast<std::size_t>(i)]))
            bad[static_cast<std::size_t>(i)] = true;
        body_read[static_cast<std::size_t>(i)] += body.size();
        return true;
    };
    for (int second = 0; second < 2; ++second) {
        for (int i = 0; i < kClients; ++i)
            consume(i, 64 * 1024, 20ms);
        EXPECT_LT(timed_get(server.port(), "/a.txt", "A"), 0.5) << "second " << second;
        std::this_thread::sleep_for(500ms);
    }
    // Now at full speed, all at once: every download completes byte for byte.
    std::vector<bool> done(kClients, false);
    const auto deadline = Clock::now() + 90s;
    for (int left = kClients; left > 0 && Clock::now() < deadline;) {
        std::vector<pollfd> polls;
        std::vector<int> which;
        for (int i = 0; i < kClients; ++i)
            if (!done[static_cast<std::size_t>(i)]) {
                polls.push_back({clients[static_cast<std::size_t>(i)]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(polls.data(), polls.size(), 1000) <= 0)
            continue;
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            const int i = which[k];
            if (!consume(i, buffer.size(), 0ms) || body_read[static_cast<std::size_t>(i)] >= kSize) {
                done[static_cast<std::size_t>(i)] = true;
                --left;
            }
        }
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_NE(heads[static_cast<std::size_t>(i)].find("Content-Length: 67108864"), std::string::npos)
            << heads[static_cast<std::size_t>(i)];
        EXPECT_EQ(body_read[static_cast<std::size_t>(i)], kSize) << "client " << i;
        EXPECT_FALSE(bad[static_cast<std::size_t>(i)]) << "client " << i;
    }
}

// On one CPU only one serving loop takes part at a time; a handler that
// blocks (here "/sleep", 5 s) hands its place to a spare, so the other
// workers still serve, and -n still bounds the requests in service.
TEST(ParkedConnectionsTest, BlockedHandlerGivesItsPlaceToASpare) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    ServerProcess server({{"-n", "3"}}); // inherits the single CPU
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    server.root().write("a.txt", "A");

    std::vector<std::jthread> sleepers;
    for (int i = 0; i < 2; ++i)
        sleepers.emplace_back([&] { (void)exchange(server.port(), "GET /sleep HTTP/1.1\r\n\r\n"); });
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(timed_get(server.port(), "/a.txt", "A"), 0.5) << "request " << i;
    // A third sleeper takes the last worker: now a request waits for one.
    sleepers.emplace_back([&] { (void)exchange(server.port(), "GET /sleep HTTP/1.1\r\n\r\n"); });
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(timed_get(server.port(), "/a.txt", "A"), 2.0);
}

// The stalled-client limits, at 300 ms instead of 60 s.
class StallLimitTest : public ::testing::Test {
protected:
    StallLimitTest() : server_({{"-n", "2", "-k", "30"}, {{"BRENVALE_STALL_TIMEOUT_MS", "300"}}}) {}
    ServerProcess server_;
};

TEST_F(StallLimitTest, IncompleteHeadsAreClosedUnansweredAndLogged) {
    struct Case {
        const char* name;
        std::string first; // a complete first request, or none
        std::string partial;
    };
    const Case cases[] = {
        {"nothing sent", "", ""},
        {"first head cut", "", "GET /a.txt HTTP/1.1\r\nX-Half: "},
        {"later head cut", "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "GET /a.txt HT"},
    };
    server_.root().write("a.txt", "A");
    for (const Case& c : cases) {
        const std::size_t logged_before = server_.err().size();
        Client client(server_.port());
        if (!c.first.empty()) {
            client.send(c.first);
            EXPECT_NE(client.read_response().find("200 OK"), std::string::npos) << c.name;
        }
        client.send(c.partial);
        const auto start = Clock::now();
        EXPECT_EQ(client.read_all(5s), "") << c.name;
        const double waited = seconds_since(start);
        EXPECT_GT(waited, 0.2) << c.name;
        EXPECT_LT(waited, 3.0) << c.name;
        // The log line follows the close.
        const std::string logged = "ERROR: request head not complete within 300 ms\n";
        for (int i = 0; i < 100 && server_.err().find(logged, logged_before) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(server_.err().find(logged, logged_before), std::string::npos) << c.name << server_.err();
    }
}

TEST_F(StallLimitTest, StalledUploadFailsAndLeavesThePreviousFile) {
    server_.root().write("up.txt", "previous");
    Client client(server_.port());
    client.send("POST /up.txt HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten b");
    const auto start = Clock::now();
    // The failed upload is answered as a failing handler is (500), then closed.
    std::string reply = client.read_all(5s);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 500 ")) << reply;
    EXPECT_EQ(server_.root().read("up.txt"), "previous");
    auto [status, listing] = shell("ls -A " + server_.root().path());
    EXPECT_EQ(listing, "up.txt\n");
    for (int i = 0; i < 100 && server_.err().find("Connection timed out") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(server_.err().find("Connection timed out"), std::string::npos) << server_.err();
}

TEST_F(StallLimitTest, DownloadThatIsNeverReadIsClosed) {
    write_pattern_file(server_.root().at("big.bin"), 16u << 20);
    Client client(server_.port());
    int small = 16 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send("GET /big.bin HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(1500ms); // well past the limit, reading nothing
    std::string got = client.read_all(5s);
    EXPECT_LT(got.size(), std::size_t{16} << 20);
    EXPECT_NE(server_.err().find("ERROR: Connection timed out\n"), std::string::npos) << server_.err();
    // The server still serves.
    server_.root().write("a.txt", "A");
    EXPECT_LT(timed_get(server_.port(), "/a.txt", "A"), 1.0);
}

TEST(AcceptLimitTest, OutOfDescriptorsTheServerNeitherSpinsNorStops) {
    ServerProcess server({{"-n", "2"}});
    server.root().write("a.txt", "A");
    auto [rc, out] = shell("prlimit --pid " + std::to_string(server.pid()) + " --nofile=24:24 && echo ok");
    ASSERT_EQ(out, "ok\n") << "prlimit failed";
    std::vector<std::unique_ptr<Client>> hogs;
    for (int i = 0; i < 40; ++i)
        hogs.push_back(std::make_unique<Client>(server.port()));
    std::this_thread::sleep_for(300ms);

    // CPU time used over one second while accept keeps failing.
    auto cpu_ticks = [&] {
        std::ifstream stat("/proc/" + std::to_string(server.pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        return ticks;
    };
    const long before = cpu_ticks();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_ticks() - before, 20) << "clock ticks of CPU in one second";

    hogs.clear();
    EXPECT_LT(timed_get(server.port(), "/a.txt", "A"), 2.0);
}

} // namespace
} // namespace brenvale::e2e
