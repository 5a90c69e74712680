#include "engine/connection.hpp"

#include "http/response.hpp"
#include "os/fd.hpp"
#include "testing/loopback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace brenvale::engine {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Dispatch> ok_dispatch() {
    return std::make_shared<const Dispatch>([](http::Request& r) -> std::expected<void, std::string> {
        // A body that went out shorter than announced leaves the connection
        // unusable.
        if (r.path == "/short")
            r.close_connection = true;
        return r.respond_bytes("ok");
    });
}

// A client connected to serve_connection running on its own thread.
class Connection {
public:
    Connection(std::chrono::nanoseconds timeout, std::uint16_t requests) {
        auto [client, server] = testing::loopback_pair();
        client_ = std::move(client);
        worker_ = std::thread([socket = std::move(server), timeout, requests]() mutable {
            serve_connection(ConnectionJob{timeout, std::move(socket), ok_dispatch(), requests});
        });
    }
    ~Connection() {
        client_.reset();
        worker_.join();
    }
    void send(std::string_view bytes) { testing::send_all(client_.get(), bytes); }

    // Reads until `count` responses have arrived (each "ok" ends one) or the
    // server closes; returns what arrived. `closed` tells whether the server
    // closed the connection within the wait.
    std::string read_responses(int count, bool* closed = nullptr, std::chrono::milliseconds wait = 5000ms) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + wait;
        bool eof = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int seen = 0;
            for (std::size_t p = got.find("\r\n\r\nok"); p != std::string::npos; p = got.find("\r\n\r\nok", p + 1))
                ++seen;
            if (seen >= count && !closed)
                break;
            pollfd p{client_.get(), POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0)
                break;
            char buffer[4096];
            ssize_t n = ::recv(client_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                eof = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (closed)
            *closed = eof;
        return got;
    }

private:
    os::UniqueFd client_;
    std::thread worker_;
};

const std::string kPlain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kKept = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
// A response after which the server closes says so (RFC 9112 9.6).
const std::string kClosing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
const std::string kAskKeep = "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
const std::string kAsk = "GET / HTTP/1.1\r\n\r\n";

TEST(ConnectionTest, KeepAliveNeedsTheOptionAndATimeout) {
    struct Case {
        std::string request;
        std::chrono::nanoseconds timeout;
    };
    const Case cases[] = {
        {kAskKeep, std::chrono::nanoseconds(std::chrono::seconds(0) + std::chrono::nanoseconds(0))},
        {kAskKeep, std::chrono::nanoseconds(std::chrono::seconds(0) + std::chrono::nanoseconds(999'999))},
        {"GET / HTTP/1.1\r\nConnection: keep-alives\r\n\r\n",
         std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0))},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
         std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0))},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=5\r\n\r\n",
         std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0))},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0))},
        {kAsk, std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0))},
    };
    for (const Case& c : cases) {
        Connection conn(c.timeout, 100);
        conn.send(c.request);
        bool closed = false;
        EXPECT_EQ(conn.read_responses(1, &closed), kClosing) << c.request;
        EXPECT_TRUE(closed) << c.request;
    }
}

// RFC 9110 5.1 and 7.6.1: the field name and its options in any letter case,
// the option anywhere in the list. A later "close" in any case still ends the
// connection after its answer.
TEST(ConnectionTest, KeepAliveOptionInAnyCaseAndInAList) {
    const std::string_view asks[] = {
        "GET / HTTP/1.1\r\nconnection: keep-alive\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
        "GET / HTTP/1.1\r\nCONNECTION: KEEP-ALIVE\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection: Upgrade, keep-alive\r\n\r\n",
        "GET / HTTP/1.1\r\nConnection:  keep-alive ,TE\r\n\r\n",
    };
    for (std::string_view ask : asks) {
        Connection conn(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
        conn.send(ask);
        EXPECT_EQ(conn.read_responses(1), kPlain) << ask;
        conn.send(kAsk);
        EXPECT_EQ(conn.read_responses(1), kKept) << ask;
        conn.send("GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(conn.read_responses(1, &closed), kClosing) << ask;
        EXPECT_TRUE(closed) << ask;
    }
}

// An HTTP/1.0 client keeps its connection only when the answer says so
// (RFC 9112 9.3): ab -k waited for each close before.
TEST(ConnectionTest, Http10KeepAliveIsAnnouncedFromTheFirstAnswer) {
    Connection conn(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
    const std::string kept10 = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
    for (int i = 0; i < 3; ++i) {
        conn.send("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        EXPECT_EQ(conn.read_responses(1), kept10) << "request " << i + 1;
    }
    conn.send("GET / HTTP/1.0\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(conn.read_responses(1, &closed), "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(closed);
}

TEST(ConnectionTest, RequestCountLimitsTheConnection) {
    struct Case {
        std::uint16_t limit;
        int answered;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {3, 3}};
    for (const Case& c : cases) {
        Connection conn(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), c.limit);
        // The response that reaches the cap announces the close.
        conn.send(kAskKeep);
        EXPECT_EQ(conn.read_responses(1), c.answered == 1 ? kClosing : kPlain) << "limit " << c.limit;
        for (int i = 1; i < c.answered; ++i) {
            conn.send(kAsk);
            EXPECT_EQ(conn.read_responses(1), i + 1 == c.answered ? kClosing : kKept)
                << "limit " << c.limit << " request " << i + 1;
        }
        conn.send(kAsk);
        bool closed = false;
        EXPECT_EQ(conn.read_responses(1, &closed), "") << "limit " << c.limit;
        EXPECT_TRUE(closed) << "limit " << c.limit;
    }
}

TEST(ConnectionTest, CloseOnALaterRequestEndsAfterItsAnswer) {
    Connection conn(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
    conn.send(kAskKeep);
    EXPECT_EQ(conn.read_responses(1), kPlain);
    conn.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(conn.read_responses(1, &closed), kClosing);
    EXPECT_TRUE(closed);
}

TEST(ConnectionTest, ShortBodyClosesAKeptAliveConnection) {
    Connection first(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
    first.send("GET /short HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    bool closed = false;
    // The handler decided before its head went out: the close is announced
    // (after the handler's own header).
    EXPECT_EQ(first.read_responses(1, &closed),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_TRUE(closed);

    Connection later(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
    later.send(kAskKeep);
    EXPECT_EQ(later.read_responses(1), kPlain);
    later.send("GET /short HTTP/1.1\r\n\r\n");
    EXPECT_EQ(later.read_responses(1, &closed), kClosing);
    EXPECT_TRUE(closed);
}

TEST(ConnectionTest, DeadlineCountsFromTheFirstRequest) {
    Connection conn(std::chrono::nanoseconds(std::chrono::seconds(0) + std::chrono::nanoseconds(300'000'000)), 100);
    conn.send(kAskKeep);
    EXPECT_EQ(conn.read_responses(1), kPlain);
    conn.send(kAsk); // within the deadline
    EXPECT_EQ(conn.read_responses(1), kKept);
    std::this_thread::sleep_for(400ms); // past it
    bool closed = false;
    EXPECT_EQ(conn.read_responses(1, &closed, 2000ms), "");
    EXPECT_TRUE(closed);
}

TEST(ConnectionTest, PipelinedRequestsAreAnsweredAtOnce) {
    // Requests that arrive in one piece are answered in order without
    // waiting for further bytes; the deadline does not apply to a request
    // already received, the request cap does.
    struct Case {
        std::string bytes;
        std::uint16_t limit;
        std::string answers;
    };
    const Case cases[] = {
        {kAskKeep + kAsk, 100, kPlain + kKept},
        {kAskKeep + kAsk + kAsk, 100, kPlain + kKept + kKept},
        {kAskKeep + kAsk + kAsk, 2, kPlain + kClosing},
        {kAskKeep + "GET / HTTP/1.1\r\nConnection: close\r\n\r\n" + kAsk, 100, kPlain + kClosing},
    };
    for (const Case& c : cases) {
        Connection conn(std::chrono::nanoseconds(std::chrono::seconds(0) + std::chrono::nanoseconds(200'000'000)), c.limit);
        conn.send(c.bytes);
        bool closed = false;
        EXPECT_EQ(conn.read_responses(3, &closed, 3000ms), c.answers) << c.bytes;
        EXPECT_TRUE(closed) << c.bytes;
    }

    // A request split after the first one waits for its rest.
    Connection split(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
    split.send(kAskKeep + "GET / HT");
    EXPECT_EQ(split.read_responses(1), kPlain);
    split.send("TP/1.1\r\n\r\n");
    EXPECT_EQ(split.read_responses(1), kKept);
}

TEST(ConnectionTest, UnparsableRequestsAreLoggedAndGetNoAnswer) {
    struct Case {
        std::string request;
        std::string logged;
    };
    const Case cases[] = {
        {"GET /%zz HTTP/1.1\r\n\r\n", "ERROR: 122 is not a valid hex digit\n"},
        {"\r\n", "ERROR: Couldn't parse request method \"\"\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        std::string got;
        bool closed = false;
        {
            Connection conn(std::chrono::nanoseconds(std::chrono::seconds(5) + std::chrono::nanoseconds(0)), 100);
            conn.send(c.request);
            got = conn.read_responses(1, &closed);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged) << c.request;
        EXPECT_EQ(got, "") << c.request;
        EXPECT_TRUE(closed) << c.request;
    }
}

} // namespace
} // namespace brenvale::engine
