#include "engine/server.hpp"

#include "log/line_buffer.hpp"
#include "os/fd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brenvale::engine {
namespace {

using namespace std::chrono_literals;

// The server stops on SIGTERM read from its signalfd; every thread of this
// program must have it blocked, so it is blocked before main starts any.
[[maybe_unused]] const bool kStopSignalsBlocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// A gate a dispatch can wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits until `n` dispatches wait at the gate (false after 10 s).
    bool wait_for_waiters(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
    }
    void open() {
        std::scoped_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// A client socket on the server's port.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] int fd() const { return fd_.get(); }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until `text` has arrived `count` times, the peer closes, or
    // `wait` passes; returns what arrived.
    std::string read_until(std::string_view text, int count, std::chrono::milliseconds wait = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (occurrences(got_, text) < count && !closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[65536];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                reset_ = n < 0 && errno == ECONNRESET;
                break;
            }
            got_.append(buffer, static_cast<std::size_t>(n));
        }
        return got_;
    }
    // Reads until the peer closes (or `wait` passes); true when it closed.
    bool read_to_close(std::chrono::milliseconds wait = 10s) {
        read_until("\x01never\x01", 1, wait);
        return closed_;
    }
    [[nodiscard]] bool reset() const { return reset_; }
    [[nodiscard]] const std::string& got() const { return got_; }

    static int occurrences(std::string_view haystack, std::string_view needle) {
        int n = 0;
        for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
             at = haystack.find(needle, at + needle.size()))
            ++n;
        return n;
    }

private:
    os::UniqueFd fd_;
    bool connected_ = false;
    bool closed_ = false;
    bool reset_ = false;
    std::string got_;
};

Settings test_settings(std::uint16_t workers, std::uint16_t loops) {
    Settings s;
    s.bind = "127.0.0.1";
    s.port = 0;
    s.n_workers = workers;
    s.loops = loops;
    s.keep_alive_timeout = 30s;
    s.shutdown_timeout = 30s;
    return s;
}

// A server running on its own thread until stop().
class Running {
public:
    Running(const Settings& settings, Dispatch dispatch) {
        auto created = Server::create(settings);
        if (!created) {
            ADD_FAILURE() << created.error();
            return;
        }
        server_ = std::move(*created);
        server_->set_dispatch(std::move(dispatch));
        thread_ = std::thread([this] {
            server_->run();
            returned_ = true;
        });
    }
    ~Running() { stop(); }
    [[nodiscard]] std::uint16_t port() const { return server_ ? server_->bound_port() : 0; }
    [[nodiscard]] Server& server() { return *server_; }
    void signal() { ::kill(::getpid(), SIGTERM); }
    // Sends the stop signal once and waits for run to return.
    void stop() {
        if (!thread_.joinable())
            return;
        if (!signalled_) {
            signalled_ = true;
            signal();
        }
        thread_.join();
    }
    void mark_signalled() { signalled_ = true; }
    [[nodiscard]] bool returned() const { return returned_; }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    bool signalled_ = false;
    std::atomic<bool> returned_ = false;
};

std::expected<void, std::string> answer_ok(http::Request& r) {
    return r.respond_bytes("ok");
}

// A dispatch that holds "/block" at `gate` until it opens, then answers
// "ok" like every other path.
Dispatch answer_after_gate_on_block(Gate& gate) {
    return [&gate](http::Request& r) -> std::expected<void, std::string> {
        if (r.path == "/block")
            gate.wait();
        return r.respond_bytes("ok");
    };
}

const char kKeepAliveGet[] = "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

// Clients that arrive while no loop accepts (a burst, loops busy serving)
// wait in the listen queue: a queue too short drops their SYNs, and each
// such client waits a second or more for its SYN to be sent again.
TEST(ServerTest, ListenQueueHoldsABurstOfClients) {
    constexpr int kClients = 600;
    int somaxconn = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &somaxconn) != 1)
            somaxconn = 0;
        std::fclose(f);
    }
    if (somaxconn < kClients)
        GTEST_SKIP() << "net.core.somaxconn " << somaxconn << " caps every listen queue below " << kClients;
    // Created, not run: no loop accepts, so every connection the kernel
    // completes stays in the queue.
    auto created = Server::create(test_settings(2, 1));
    ASSERT_TRUE(created) << created.error();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((*created)->bound_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<os::UniqueFd> clients;
    std::vector<pollfd> waiting;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(clients.back().valid());
        const int rc = ::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
        waiting.push_back({clients.back().get(), POLLOUT, 0});
    }
    // A dropped SYN is sent again after a second: half a second tells the
    // clients in the queue from the dropped ones.
    int connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(waiting.data(), waiting.size(), 50) < 0)
            break;
        std::erase_if(waiting, [&](const pollfd& p) {
            if (p.revents == 0)
                return false;
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            connected += error == 0 ? 1 : 0;
            return true;
        });
    }
    EXPECT_EQ(connected, kClients);
}

// Whether the bound listener is reachable from this machine only decides
// whether the program refuses foreign "Host" names; a wrong answer either
// opens a local server to DNS rebinding or refuses a shared one's clients.
TEST(ServerTest, LoopbackOnlyFollowsTheBoundAddress) {
    struct Case {
        std::string bind;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true}, {"::1", true},      {"localhost", true},
        {"::", false},       {"::0", false},      {"0.0.0.0", false},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.bind = c.bind;
        settings.port = 0;
        settings.n_workers = 1;
        auto server = Server::create(settings);
        ASSERT_TRUE(server.has_value()) << c.bind << ": " << server.error();
        EXPECT_NE((*server)->bound_port(), 0) << c.bind;
        EXPECT_EQ((*server)->loopback_only(), c.loopback) << c.bind;
    }
}

TEST(EngineLoopsTest, EveryLoopServesKeptAliveAndPipelinedRequests) {
    struct Case {
        Settings::Accept accept;
        std::uint16_t workers;
        std::uint16_t loops;
    };
    const Case cases[] = {
        {Settings::Accept::SharedExclusive, 1, 1},
        {Settings::Accept::SharedExclusive, 0, 1}, // no thread at all is taken as one
        {Settings::Accept::SharedExclusive, 4, 3},
        {Settings::Accept::ReusePort, 4, 3},
    };
    for (const Case& c : cases) {
        Settings settings = test_settings(c.workers, c.workers == 0 ? 0 : c.loops);
        settings.accept = c.accept;
        Running running(settings, answer_ok);
        const std::string row = "accept " + std::to_string(static_cast<int>(c.accept)) + ", " +
                                std::to_string(c.workers) + " workers, " + std::to_string(c.loops) + " loops";
        EXPECT_EQ(running.server().loop_count(), c.loops) << row;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 12; ++i)
            clients.push_back(std::make_unique<Client>(running.port()));
        for (auto& client : clients) {
            ASSERT_TRUE(client->connected()) << row;
            // One request, then two in one send (pipelined).
            ASSERT_TRUE(client->send(kKeepAliveGet));
            client->read_until("\r\n\r\nok", 1);
            ASSERT_TRUE(client->send(std::string(kKeepAliveGet) + kKeepAliveGet));
        }
        for (auto& client : clients) {
            const std::string got = client->read_until("\r\n\r\nok", 3);
            EXPECT_EQ(Client::occurrences(got, "HTTP/1.1 200 OK\r\n"), 3) << row << ": " << got;
            EXPECT_EQ(Client::occurrences(got, "Connection: keep-alive\r\n"), 2) << row << ": " << got;
        }
    }
}

// A request queued right behind a body the loop reads and drops to its last
// byte: that read took all it asked for, so the poll reports nothing more
// for the bytes behind it, and the loop must read again on its own.
TEST(EngineLoopsTest, RequestQueuedBehindADroppedBodyIsServed) {
    Running running(test_settings(2, 1), answer_ok);
    const std::string post = "POST /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 40000\r\n\r\n" +
                             std::string(40000, 'b');
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(running.port()));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send(post + kKeepAliveGet));
    }
    for (auto& client : clients) {
        const std::string got = client->read_until("\r\n\r\nok", 2, 3s);
        EXPECT_EQ(Client::occurrences(got, "HTTP/1.1 200 OK\r\n"), 2) << got;
    }
}

// On the shared listener no loop keeps more than its share of the
// connections rounded up, however the kernel picks the loop it wakes, also
// when 600 clients arrive at once (past 512, a loop past its share hands
// them on, and may leave one more to the loop with the fewest). Once clients
// have come for one request each, a loop may hold two more (or half its
// share, when less). With no more clients than loops, each loop has one at
// most.
TEST(EngineLoopsTest, ConnectionsSpreadOverTheLoops) {
    struct Case {
        std::uint16_t loops;
        int clients;
        bool burst;       // all connect before any sends its request
        int one_request;  // clients that ask one request each and leave, first
    };
    const Case cases[] = {{2, 10, false, 0}, {4, 40, false, 0}, {3, 7, false, 0},   {4, 4, false, 0},
                          {4, 3, false, 0},  {3, 5, false, 0},  {4, 128, false, 0}, {2, 16, true, 0},
                          {4, 600, true, 0}, {2, 16, false, 8}, {4, 40, false, 16}};
    for (const Case& c : cases) {
        // A client and its server side each take a descriptor.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const auto needed = static_cast<rlim_t>(2 * c.clients + 64);
        if (files.rlim_cur < needed && files.rlim_max >= needed) {
            files.rlim_cur = needed;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < needed) {
            ADD_FAILURE() << "descriptor limit " << files.rlim_cur << " below the " << needed << " the case needs";
            continue;
        }
        Running running(test_settings(static_cast<std::uint16_t>(c.loops + 1), c.loops), answer_ok);
        for (int i = 0; i < c.one_request; ++i) {
            Client once(running.port());
            ASSERT_TRUE(once.send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"));
            ASSERT_NE(once.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
        }
        // Each loop closes the ones it served; the count falls to zero.
        const auto settled = std::chrono::steady_clock::now() + 2s;
        while (c.one_request > 0 && running.server().connections_per_loop() != std::vector<std::int64_t>(c.loops, 0) &&
               std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(1ms);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(std::make_unique<Client>(running.port()));
            ASSERT_TRUE(clients.back()->connected());
            if (c.burst)
                continue;
            ASSERT_TRUE(clients.back()->send(kKeepAliveGet));
            ASSERT_NE(clients.back()->read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
        }
        if (c.burst)
            for (auto& client : clients) {
                ASSERT_TRUE(client->send(kKeepAliveGet));
                ASSERT_NE(client->read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
            }
        const std::vector<std::int64_t> counts = running.server().connections_per_loop();
        std::int64_t total = 0;
        std::string shown;
        for (std::int64_t n : counts) {
            total += n;
            shown += std::to_string(n) + " ";
        }
        EXPECT_EQ(total, c.clients) << shown;
        const int share = (c.clients + c.loops - 1) / c.loops;
        // Past 512, two loops may hand a client to the same loop at once.
        const int slack = c.one_request > 0 ? std::min(2 * c.loops, c.clients / 2) : c.clients > 512 ? c.loops : 0;
        for (std::int64_t n : counts) {
            if (c.clients <= c.loops) {
                EXPECT_LE(n, 1) << c.loops << " loops: " << shown;
            }
            EXPECT_LE((n - share) * c.loops, slack) << c.loops << " loops, " << c.clients << " clients after "
                                                    << c.one_request << " for one request: " << shown;
        }
    }
}

// With one thread and one loop, a hundred connections that send nothing wait
// in the epoll set, and another client is still answered.
TEST(EngineLoopsTest, WaitingConnectionsHoldNoThread) {
    Running running(test_settings(1, 1), answer_ok);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(running.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    idle[0]->send("GET /a HTTP/1.1\r\nConn"); // half a head
    Client client(running.port());
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
    EXPECT_NE(client.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
}

// The loop's own timers: the head limit closes a connection that never
// completes its head, the keep-alive deadline an idle kept-alive one.
TEST(EngineLoopsTest, DeadlinesCloseWaitingConnections) {
    Settings settings = test_settings(2, 1);
    settings.keep_alive_timeout = 200ms;
    settings.limits.head_timeout = 200ms;
    Running running(settings, answer_ok);

    Client kept(running.port());
    ASSERT_TRUE(kept.send(kKeepAliveGet));
    EXPECT_NE(kept.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
    Client silent(running.port());
    Client partial(running.port());
    ASSERT_TRUE(partial.send("GET /a HT"));
    Client busy(running.port()); // keeps the loop waking meanwhile
    ASSERT_TRUE(busy.send(kKeepAliveGet));

    EXPECT_TRUE(kept.read_to_close()) << "the keep-alive deadline closes the idle connection";
    EXPECT_TRUE(silent.read_to_close()) << "the head limit closes a connection that sent nothing";
    EXPECT_TRUE(partial.read_to_close()) << "the head limit closes a connection with half a head";
    EXPECT_EQ(partial.got(), "");
}

// One loop: a dispatch that blocks hands the loop to a spare when there is
// one, and the loop's other connections are answered meanwhile; without a
// spare, they wait for the only thread (n_workers bounds what is in service).
TEST(EngineLoopsTest, ASpareTakesOverALoopBlockedInADispatch) {
    struct Case {
        std::uint16_t workers;
        bool answered_while_blocked;
    };
    const Case cases[] = {{2, true}, {4, true}, {1, false}};
    for (const Case& c : cases) {
        Gate gate;
        Running running(test_settings(c.workers, 1), answer_after_gate_on_block(gate));
        Client blocked(running.port());
        ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(gate.wait_for_waiters(1)) << c.workers;

        Client other(running.port());
        ASSERT_TRUE(other.send("GET /a HTTP/1.1\r\n\r\n"));
        const std::string got = other.read_until("\r\n\r\nok", 1, c.answered_while_blocked ? 10s : 300ms);
        EXPECT_EQ(got.find("200 OK") != std::string::npos, c.answered_while_blocked) << c.workers << " workers";

        gate.open();
        EXPECT_NE(blocked.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos) << c.workers;
        EXPECT_NE(other.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos) << c.workers;
        // The connection the blocked thread kept is the loop's again.
        Client after(running.port());
        ASSERT_TRUE(after.send("GET /a HTTP/1.1\r\n\r\n"));
        EXPECT_NE(after.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos) << c.workers;
    }
}

// Requests that reach a loop in the same wake as one whose dispatch blocks:
// the spare that takes the loop over serves them, though their events were
// taken from the set by the blocked thread's wait and will not come again.
TEST(EngineLoopsTest, RequestsOfTheBlockedWakeGoOnOnTheSpare) {
    Gate gate;
    Running running(test_settings(4, 1), answer_after_gate_on_block(gate));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(running.port()));
        ASSERT_TRUE(clients.back()->send(kKeepAliveGet));
        ASSERT_NE(clients.back()->read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
    }
    for (auto& client : clients)
        ASSERT_TRUE(client->send("GET /block HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(gate.wait_for_waiters(3)) << "a request of the blocked wake was left waiting";
    gate.open();
    for (auto& client : clients)
        EXPECT_EQ(Client::occurrences(client->read_until("\r\n\r\nok", 2), "\r\n\r\nok"), 2);
}

// Two loops with two clients or more each: while one loop is blocked in a
// dispatch, the other serves a stream of requests and so takes the looks for
// blocked loops itself, and the blocked loop's other clients are answered by
// a spare.
TEST(EngineLoopsTest, ABusyLoopHandsABlockedOneToASpare) {
    Gate gate;
    Running running(test_settings(3, 2), answer_after_gate_on_block(gate));
    std::vector<std::unique_ptr<Client>> clients;
    const auto fewest = [&] {
        const std::vector<std::int64_t> counts = running.server().connections_per_loop();
        return *std::min_element(counts.begin(), counts.end());
    };
    while (fewest() < 2) {
        ASSERT_LT(clients.size(), 16u);
        clients.push_back(std::make_unique<Client>(running.port()));
        ASSERT_TRUE(clients.back()->send(kKeepAliveGet));
        ASSERT_NE(clients.back()->read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
    }
    ASSERT_TRUE(clients[0]->send("GET /block HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(gate.wait_for_waiters(1));

    // Each of the others sends its next request as soon as the one before
    // is answered, until all of them have had an answer.
    std::vector<int> answered(clients.size(), 1);
    bool all = false;
    for (std::size_t i = 1; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->send(kKeepAliveGet));
    for (const auto until = std::chrono::steady_clock::now() + 10s; !all && std::chrono::steady_clock::now() < until;) {
        all = true;
        for (std::size_t i = 1; i < clients.size(); ++i) {
            const std::string got = clients[i]->read_until("\r\n\r\nok", answered[i] + 1, 20ms);
            if (Client::occurrences(got, "\r\n\r\nok") > answered[i]) {
                ++answered[i];
                ASSERT_TRUE(clients[i]->send(kKeepAliveGet));
            }
            all = all && answered[i] > 1;
        }
    }
    std::string shown;
    for (int n : answered)
        shown += std::to_string(n) + " ";
    EXPECT_TRUE(all) << "a client of the blocked loop waited for it: " << shown;
    gate.open();
    EXPECT_EQ(Client::occurrences(clients[0]->read_until("\r\n\r\nok", 2), "\r\n\r\nok"), 2);
}

// A stop: idle connections close at once, new clients are refused, a request
// in service finishes and its connection then closes (its pipelined
// successor is not served), then run returns.
TEST(EngineDrainTest, RequestInServiceFinishesWithConnectionClose) {
    Gate gate;
    Running running(test_settings(2, 1), answer_after_gate_on_block(gate));
    const std::uint16_t port = running.port();
    Client idle(port);
    ASSERT_TRUE(idle.send(kKeepAliveGet));
    ASSERT_NE(idle.read_until("\r\n\r\nok", 1).find("200 OK"), std::string::npos);
    Client in_service(port);
    ASSERT_TRUE(in_service.send("GET /block HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" + std::string(kKeepAliveGet)));
    ASSERT_TRUE(gate.wait_for_waiters(1));

    running.mark_signalled();
    running.signal();
    EXPECT_TRUE(idle.read_to_close()) << "the idle connection closes at once";
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) { // until the listener is shut
        Client late(port);
        refused = !late.connected() || late.read_to_close(1s);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(running.returned()) << "the request in service holds the drain";

    gate.open();
    EXPECT_TRUE(in_service.read_to_close());
    EXPECT_EQ(Client::occurrences(in_service.got(), "\r\n\r\nok"), 1) << in_service.got();
    EXPECT_TRUE(in_service.got().starts_with("HTTP/1.1 200 OK\r\n")) << in_service.got();
    running.stop();
    EXPECT_TRUE(running.returned());
}

// A connection answered and shut for sending, reading away an unread body,
// finishes its linger through a stop: the client may go on sending and sees
// the answer and a clean close, not a reset.
TEST(EngineDrainTest, LingeringConnectionFinishesItsLinger) {
    std::atomic<int> answered = 0;
    Running running(test_settings(2, 1), [&answered](http::Request& r) -> std::expected<void, std::string> {
        r.status = 403;
        auto result = r.respond_bytes("no"); // the body is never read
        ++answered;
        return result;
    });
    Client client(running.port());
    const std::string chunk(10000, 'b');
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + chunk));
    pollfd p{client.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the answer arrives (not read yet)";

    running.mark_signalled();
    running.signal();
    bool sent = true;
    for (int i = 0; i < 19 && sent; ++i) {
        std::this_thread::sleep_for(20ms); // room for a reset to come back, were the socket closed
        sent = client.send(chunk);
    }
    EXPECT_TRUE(sent) << "a send failed: the server closed instead of lingering";
    EXPECT_FALSE(running.returned()) << "the linger holds the drain";
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.read_to_close());
    EXPECT_FALSE(client.reset());
    EXPECT_NE(client.got().find("HTTP/1.1 403 FORBIDDEN\r\n"), std::string::npos) << client.got();
    EXPECT_TRUE(client.got().ends_with("\r\n\r\nno")) << client.got();
    running.stop();
    EXPECT_EQ(answered.load(), 1);
}

// A drain cut short by the shutdown timeout says how many responses it cut,
// and the process still ends with status 0.
TEST(EngineDrainDeathTest, TimeoutLogsTheResponsesItCut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto drain_with_blocked = [](int blocked) {
        Gate gate; // never opened
        Settings settings = test_settings(static_cast<std::uint16_t>(blocked + 1), 1);
        settings.shutdown_timeout = 200ms;
        auto server = Server::create(settings);
        if (!server)
            std::_Exit(2);
        (*server)->set_dispatch([&gate](http::Request& r) -> std::expected<void, std::string> {
            gate.wait();
            return r.respond_bytes("ok");
        });
        std::thread run([&] { (*server)->run(); });
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < blocked; ++i) {
            clients.push_back(std::make_unique<Client>((*server)->bound_port()));
            clients.back()->send("GET /block HTTP/1.1\r\n\r\n");
        }
        if (!gate.wait_for_waiters(blocked))
            std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        run.join(); // never returns: the timeout ends the process
        std::_Exit(4);
    };
    EXPECT_EXIT(drain_with_blocked(1), ::testing::ExitedWithCode(0),
                "ERROR: Shutdown timeout reached; 1 response cut short\n");
    EXPECT_EXIT(drain_with_blocked(3), ::testing::ExitedWithCode(0),
                "ERROR: Shutdown timeout reached; 3 responses cut short\n");
}

// The request log's lines gathered in the loop's buffer are written after
// each wake, in each connection's order, and all of them before a drain
// ends.
TEST(EngineLogLinesTest, LinesOfEachConnectionArriveInOrderBeforeTheDrainEnds) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    os::UniqueFd read_end(ends[0]);
    os::UniqueFd write_end(ends[1]);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    std::atomic<bool> buffered = true;
    const int out = write_end.get();
    constexpr int kClients = 8;
    constexpr int kRequests = 50;
    {
        Running running(test_settings(4, 2), [&, out](http::Request& r) -> std::expected<void, std::string> {
            auto result = r.respond_bytes("ok");
            if (r.log_lines)
                r.log_lines->append(out, r.path + "\n");
            else
                buffered = false;
            return result;
        });
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                Client client(running.port());
                for (int i = 0; i < kRequests; ++i) {
                    client.send("GET /" + std::to_string(c) + "/" + std::to_string(i) +
                                " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
                    client.read_until("\r\n\r\nok", i + 1);
                }
            });
        clients.clear();
        running.stop();
    }
    write_end.reset();
    reader.join();
    EXPECT_TRUE(buffered.load()) << "every request carries its loop's line buffer";
    std::vector<int> next(kClients, 0);
    int lines = 0;
    for (std::size_t at = 0; at < received.size();) {
        const std::size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        int c = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(received.c_str() + at, "/%d/%d", &c, &i), 2) << received.substr(at, end - at);
        ASSERT_TRUE(c >= 0 && c < kClients);
        EXPECT_EQ(i, next[static_cast<std::size_t>(c)]) << "client " << c;
        next[static_cast<std::size_t>(c)] = i + 1;
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, kClients * kRequests);
}

} // namespace
} // namespace brenvale::engine
