#include "engine/connection.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "os/fd.hpp"
#include "testing/connection_driver.hpp"
#include "testing/loopback.hpp"
#include "testing/scratch_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace brenvale::engine {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Dispatch> ok_dispatch() {
    return std::make_shared<const Dispatch>([](http::Request& r) -> std::expected<void, std::string> {
        // A body that went out shorter than announced leaves the connection
        // unusable.
        if (r.path == "/short")
            r.close_connection = true;
        // A handler that takes 300 ms before its answer, or after it.
        if (r.path == "/slow")
            std::this_thread::sleep_for(300ms);
        auto answered = r.respond_bytes("ok");
        if (r.path == "/slow-after")
            std::this_thread::sleep_for(300ms);
        return answered;
    });
}

// A client connected to a Connection driven on its own thread.
class Connection {
public:
    Connection(std::chrono::nanoseconds timeout, std::uint16_t requests) {
        auto [client, server] = testing::loopback_pair();
        client_ = std::move(client);
        worker_ = std::thread([socket = std::move(server), timeout, requests]() mutable {
            testing::serve_socket(std::move(socket), ok_dispatch(), timeout, requests);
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

// Whether the connection stays open is decided once, as the head goes out,
// and the connection then does what the head said: a head that goes out past
// the deadline says "close" and the connection closes; one that went out in
// time keeps the connection open even when the handler returns past it.
TEST(ConnectionTest, KeepAliveIsDecidedOnceAsTheHeadGoesOut) {
    const auto keep_alive = std::chrono::nanoseconds(200'000'000);
    Connection late(keep_alive, 100);
    late.send(kAskKeep);
    EXPECT_EQ(late.read_responses(1), kPlain);
    late.send("GET /slow HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(late.read_responses(1, &closed), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(closed);

    Connection in_time(keep_alive, 100);
    in_time.send(kAskKeep);
    EXPECT_EQ(in_time.read_responses(1), kPlain);
    in_time.send("GET /slow-after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(in_time.read_responses(1), kKept);
    std::this_thread::sleep_for(100ms); // the handler returns past the deadline
    in_time.send(kAsk);
    EXPECT_EQ(in_time.read_responses(1), kKept);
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

// A Connection on the test thread, advanced step by step as its loop would
// advance it: each step sends bytes and advances once they can be read.
class SteppedConnection {
public:
    explicit SteppedConnection(std::chrono::nanoseconds keep_alive = 5s, std::uint16_t requests = 100,
                               ConnectionLimits limits = {}, http::HeadMemory* head_memory = nullptr,
                               int upload_fd = -1)
        : upload_fd_(upload_fd),
          dispatch_(std::make_shared<const Dispatch>([this](http::Request& r) { return record(r); })) {
        auto [client, server] = testing::loopback_pair();
        client_ = std::move(client);
        connection_.emplace(make_stream(std::move(server), limits), dispatch_, keep_alive, requests, limits,
                            Clock::now(), head_memory);
    }

    // Sends `bytes` (if any) and advances the connection once the server's
    // end has something to read; returns what it then waits for, or nothing
    // when no byte came within 5 s.
    std::optional<engine::Connection::Want> step(std::string_view bytes, int wait_ms = 5000) {
        if (!bytes.empty())
            testing::send_all(client_.get(), bytes);
        pollfd p{connection_->fd(), POLLIN, 0};
        if (connection_->fd() >= 0 && ::poll(&p, 1, wait_ms) != 1)
            return std::nullopt;
        return connection_->advance().want;
    }
    // Advances until what was sent is read, when no request is expected.
    void absorb() {
        while (step("", 50)) {
        }
    }
    // Advances while there is something to read, until `count` requests
    // were dispatched or the connection closed.
    void settle(std::size_t count) {
        while (records.size() < count) {
            auto want = step("");
            if (!want || *want == engine::Connection::Want::Close)
                return;
        }
    }
    // Ends the client's stream, then advances until the connection closes.
    void end_stream() {
        ::shutdown(client_.get(), SHUT_WR);
        settle(static_cast<std::size_t>(-1));
    }
    int client() const { return client_.get(); }
    engine::Connection& connection() { return *connection_; }

    // "METHOD path" and the sorted params and headers of every dispatched
    // request, one line each.
    std::vector<std::string> records;

private:
    static http::BufferedStream make_stream(os::UniqueFd socket, ConnectionLimits limits) {
        EXPECT_EQ(::fcntl(socket.get(), F_SETFL, O_NONBLOCK), 0);
        http::HttpStream stream = http::HttpStream::tcp(std::move(socket));
        stream.set_nonblocking(limits.stall_timeout);
        return http::BufferedStream(std::move(stream));
    }
    std::expected<void, std::string> record(http::Request& r) {
        std::string line(http::method_text(r.method));
        line += ' ';
        line += r.path;
        for (const http::HeaderMap* map : {&r.params, &r.headers}) {
            std::vector<std::string> entries;
            for (const auto& e : *map)
                entries.push_back(std::string(e.name) + "=" + std::string(e.value));
            std::sort(entries.begin(), entries.end());
            for (const std::string& e : entries)
                line += " " + e;
            line += " |";
        }
        records.push_back(line);
        if (r.method == http::Method::Post && upload_fd_ >= 0)
            return r.receive_body(std::make_unique<Receiver>(upload_fd_, this));
        return r.respond_bytes("ok");
    }

public:
    // What the body receiver saw: "stored" when finished, the error when failed.
    std::vector<std::string> bodies;

private:
    // Takes a POST body into the upload file, as an upload does.
    class Receiver final : public http::BodyReceiver {
    public:
        Receiver(int fd, SteppedConnection* owner) : fd_(fd), owner_(owner) {}
        int file_fd() const override { return fd_; }
        std::expected<void, std::string> finish(http::Request& request) override {
            owner_->bodies.push_back("stored");
            return request.respond_bytes("stored");
        }
        bool fail(http::Request&, const std::string& error) override {
            owner_->bodies.push_back(error);
            return false;
        }

    private:
        int fd_;
        SteppedConnection* owner_;
    };

    int upload_fd_;
    std::shared_ptr<const Dispatch> dispatch_;
    os::UniqueFd client_;
    std::optional<engine::Connection> connection_;
};

// The head path the engine runs (the stream's head mode and read_next, parsed
// again as bytes come): a head that arrives in two pieces, split at every
// offset, or one byte at a time, parses as it does in one piece (query
// parameters named alike but for case stay two), and a request pipelined
// behind it is served from the same bytes.
TEST(ConnectionHeadTest, SplitAtEveryOffsetParsesAsInOnePiece) {
    const std::string text = "GET /s%20p?q=%C3%A9&Q=2 HTTP/1.1\r\nHost: example\r\nConnection: keep-alive\r\n\r\n"
                             "GET /two HTTP/1.1\nX:  y \n\n";
    const std::vector<std::string> expected = {
        "GET /s p Q=2 q=\xc3\xa9 | Connection=keep-alive Host=example |",
        "GET /two | X=y |",
    };
    for (std::size_t split = 0; split <= text.size(); ++split) {
        SteppedConnection c;
        for (std::string_view piece : {std::string_view(text).substr(0, split), std::string_view(text).substr(split)})
            if (!piece.empty())
                c.step(piece);
        c.end_stream();
        EXPECT_EQ(c.records, expected) << "split at " << split;
    }
    SteppedConnection c;
    for (char byte : text)
        c.step(std::string_view(&byte, 1));
    c.end_stream();
    EXPECT_EQ(c.records, expected) << "byte by byte";
}

// A body that a handler takes as it arrives is read as its bytes come, the
// connection waiting for them like for a head: split at every offset across
// two sends, and byte by byte, it is stored as in one piece, and the request
// behind it is served. A body left to the connection is dropped the same way.
TEST(ConnectionBodyTest, BodySplitAtEveryOffsetIsStoredAsInOnePiece) {
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    struct Case {
        std::string_view what;
        std::string request;
        std::string stored;
    };
    const Case cases[] = {
        {"length", "POST /u HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 11\r\n\r\nhello world",
         "hello world"},
        {"chunked",
         "POST /u HTTP/1.1\r\nConnection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n"
         "5;ext=\"a;b\"\r\nhello\r\n1\r\n \r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n",
         "hello 0123456789abcdef"},
        {"dropped", "PUT /u HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 11\r\n\r\nhello world", ""},
    };
    for (const Case& c : cases) {
        const std::string text = c.request + next;
        auto run = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
            testing::ScratchFile file;
            SteppedConnection conn(5s, 100, {}, nullptr, file.fd());
            for (std::string_view piece : pieces)
                if (!piece.empty())
                    conn.step(piece);
            conn.end_stream();
            ASSERT_EQ(conn.records.size(), 2u) << c.what << " " << how;
            EXPECT_TRUE(conn.records[1].starts_with("GET /next")) << c.what << " " << how;
            EXPECT_EQ(file.content(), c.stored) << c.what << " " << how;
            EXPECT_EQ(conn.bodies, c.stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{"stored"})
                << c.what << " " << how;
        };
        for (std::size_t split = 0; split <= text.size(); ++split)
            run({std::string_view(text).substr(0, split), std::string_view(text).substr(split)},
                "split at " + std::to_string(split));
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < text.size(); ++i)
            bytes.push_back(std::string_view(text).substr(i, 1));
        run(bytes, "byte by byte");
    }
}

// A body that ends early or is malformed fails its receiver, and the
// connection closes after it; a stalled one fails at the stall limit.
TEST(ConnectionBodyTest, BrokenOrStalledBodyFailsItsReceiver) {
    struct Case {
        std::string_view what;
        std::string sent;
        bool client_ends;
        std::string failure;
    };
    const std::string chunked = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"length ends early", "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, "failed to fill whole buffer"},
        {"chunk size malformed", chunked + "zz\r\n", false, "malformed chunk size line"},
        {"chunk data without CRLF", chunked + "3\r\nabcX\r\n", false, "chunk data not followed by CRLF"},
        {"chunked ends early", chunked + "5\r\nhel", true, "chunked body ended early"},
        {"stalled", "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "Connection timed out"},
    };
    for (const Case& c : cases) {
        testing::ScratchFile file;
        ConnectionLimits limits;
        limits.stall_timeout = 100ms;
        SteppedConnection conn(5s, 100, limits, nullptr, file.fd());
        conn.step(c.sent);
        if (c.client_ends) {
            conn.end_stream();
        } else {
            conn.absorb();
            if (conn.bodies.empty())
                conn.connection().expire(); // as the timers do when the stall limit passes
        }
        EXPECT_EQ(conn.bodies, std::vector<std::string>{c.failure}) << c.what;
        // The connection closes (after a linger that ends with the client's
        // stream).
        if (!c.client_ends)
            conn.end_stream();
        EXPECT_LT(conn.connection().fd(), 0) << c.what << ": the connection closed";
        EXPECT_EQ(conn.records.size(), 1u) << c.what;
    }
}

// Bytes of a body that no handler read are never taken for a request: a body
// holding a request is dropped with the body (the request after it is
// served), and one that cannot be delimited ends the connection.
TEST(ConnectionHeadTest, UnreadBodyIsNeverParsedAsTheNextRequest) {
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
    const std::string after = "GET /after HTTP/1.1\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    struct Case {
        std::string head;
        std::vector<std::string> served; // paths
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " + length + "\r\n\r\n", {"/", "/after"}},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\ncontent-length: " + length + "\r\n\r\n", {"/", "/after"}},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", {"/"}},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", {"/"}},
    };
    for (const Case& c : cases) {
        SteppedConnection conn;
        conn.step(c.head + smuggled + after);
        conn.end_stream();
        std::vector<std::string> paths;
        for (const std::string& r : conn.records)
            paths.push_back(r.substr(4, r.find(' ', 4) - 4));
        EXPECT_EQ(paths, c.served) << c.head;
    }
}

// Unfinished heads share one budget: a head whose growth would pass it
// closes the connection with the largest unfinished head (logged), and a
// connection that closes gives its head's memory back.
TEST(ConnectionHeadTest, HeadBudgetClosesTheLargestUnfinishedHead) {
    http::HeadMemory memory(90'000);
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    auto unfinished = [&](std::size_t lines) {
        std::string head = "GET / HTTP/1.1\r\n";
        for (std::size_t i = 0; i < lines; ++i)
            head += line;
        return head;
    };
    ::testing::internal::CaptureStderr();
    SteppedConnection large(5s, 100, {}, &memory);
    SteppedConnection small(5s, 100, {}, &memory);
    large.step(unfinished(40));
    large.absorb();
    small.step(unfinished(9));
    small.absorb();
    ASSERT_EQ(memory.counted(), 65536u + 16384) << "the large head sits in 64 KiB, the small in 16 KiB";
    // 32 KiB for the small head would pass the budget: the large one goes.
    small.step(unfinished(8).substr(16));
    small.absorb();
    EXPECT_EQ(large.step(""), engine::Connection::Want::Close);
    EXPECT_EQ(memory.counted(), 32768u);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "ERROR: request head closed: unfinished request heads past the memory budget\n");
    // The small head completes and is served; its memory goes back.
    small.step("\r\n");
    small.settle(1);
    ASSERT_EQ(small.records.size(), 1u);
    EXPECT_EQ(memory.counted(), 0u);
    EXPECT_TRUE(large.records.empty());
}

// Bytes for a response body that differ from offset to offset.
char pattern_at(std::size_t i) {
    return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pattern_at(i);
    return out;
}

// A source of `left` bytes of pattern(), or endless.
class PatternSource final : public http::ByteSource {
public:
    explicit PatternSource(std::optional<std::size_t> left) : left_(left) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        std::size_t n = left_ ? std::min(*left_, buffer.size()) : buffer.size();
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = pattern_at(at_ + i);
        at_ += n;
        if (left_)
            *left_ -= n;
        return n;
    }

private:
    std::optional<std::size_t> left_;
    std::size_t at_ = 0;
};

// A response that the socket cannot take at once, whatever writes it, is
// kept and sent as the client reads: the connection waits for room without
// its thread, and the client gets every byte.
TEST(ConnectionOutputTest, AnswerToASlowReaderWaitsWithoutItsThread) {
    static constexpr std::size_t kBody = 8 << 20;
    using Answer = std::function<std::expected<void, std::string>(http::Request&)>;
    struct Case {
        std::string_view what;
        Answer answer;
        std::size_t body;    // bytes the client reads after the head
        bool ends_with_body; // the connection closes after the body
    };
    const std::string bytes = pattern(kBody);
    const Case cases[] = {
        {"bytes", [&](http::Request& r) { return r.respond_bytes(bytes); }, kBody, false},
        {"owned string", [&](http::Request& r) { return r.respond_owned(pattern(kBody)); }, kBody, false},
        {"source", [](http::Request& r) { return r.respond_stream(std::make_unique<PatternSource>(kBody)); }, kBody,
         true},
        {"endless source",
         [](http::Request& r) { return r.respond_stream(std::make_unique<PatternSource>(std::nullopt)); }, 3 * kBody,
         false},
    };
    for (const Case& c : cases) {
        auto [client, server] = testing::loopback_pair();
        ASSERT_EQ(::fcntl(server.get(), F_SETFL, O_NONBLOCK), 0);
        http::HttpStream socket = http::HttpStream::tcp(std::move(server));
        socket.set_nonblocking(60'000ms);
        auto dispatch = std::make_shared<const Dispatch>(c.answer);
        engine::Connection connection(http::BufferedStream(std::move(socket)), dispatch, 5s, 100, {}, Clock::now());
        testing::send_all(client.get(), "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        pollfd ready{connection.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1) << c.what;
        // The client reads nothing yet: the connection must not wait for it.
        ASSERT_EQ(connection.advance().want, engine::Connection::Want::Write) << c.what;
        EXPECT_FALSE(connection.waiting_for_request()) << c.what;

        std::string got;
        const std::size_t head_end_hint = 200;
        std::vector<char> buffer(1 << 16);
        std::size_t want = std::string::npos;
        bool closed = false;
        while (want == std::string::npos || got.size() < want) {
            pollfd p[2] = {{client.get(), POLLIN, 0}, {connection.fd(), POLLOUT, 0}};
            ASSERT_GT(::poll(p, connection.fd() >= 0 ? 2 : 1, 5000), 0) << c.what << " stalled at " << got.size();
            if (p[0].revents & POLLIN) {
                ssize_t n = ::recv(client.get(), buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                got.append(buffer.data(), static_cast<std::size_t>(n));
                if (want == std::string::npos) {
                    if (std::size_t end = got.find("\r\n\r\n"); end != std::string::npos && end < head_end_hint)
                        want = end + 4 + c.body;
                }
            }
            if (connection.fd() >= 0 && (p[1].revents & POLLOUT))
                (void)connection.advance();
        }
        ASSERT_FALSE(closed && !c.ends_with_body) << c.what << ": closed after " << got.size();
        const std::size_t head = got.find("\r\n\r\n") + 4;
        ASSERT_GE(got.size(), head + c.body) << c.what;
        EXPECT_TRUE(got.compare(head, c.body, pattern(c.body)) == 0) << c.what << ": the body arrived intact";
    }
}

// Nothing went wrong when a peer goes away before the first byte of a
// request (a browser's pre-connect, a health check, a port scan): nothing is
// logged. Once a byte has come, an ending within the request is logged.
TEST(ConnectionTest, PeerThatEndsBeforeTheFirstByteEndsSilently) {
    struct Case {
        std::string_view what;
        std::string sent; // before the client goes away
        bool reset;       // RST instead of FIN
        bool logged;
    };
    const Case cases[] = {
        {"closed at once", "", false, false},
        {"reset at once", "", true, false},
        {"closed after a kept-alive answer", kAskKeep, false, false},
        {"reset after a kept-alive answer", kAskKeep, true, false},
        {"closed within a head", "G", false, true},
        {"closed within a later head", kAskKeep + "G", false, true},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        {
            auto [client, server] = testing::loopback_pair();
            std::thread worker([socket = std::move(server)]() mutable {
                testing::serve_socket(std::move(socket), ok_dispatch(), 5s, 100);
            });
            if (!c.sent.empty())
                testing::send_all(client.get(), c.sent);
            if (c.sent.starts_with(kAskKeep)) {
                // The answer has come: the connection is idle or in the next head.
                char buffer[256];
                std::size_t got = 0;
                while (got < kPlain.size()) {
                    ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
                    ASSERT_GT(n, 0) << c.what;
                    got += static_cast<std::size_t>(n);
                }
            }
            if (c.reset) {
                linger off{1, 0};
                ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
            }
            client.reset();
            worker.join();
        }
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(!logged.empty(), c.logged) << c.what << ": " << logged;
    }
}

} // namespace
} // namespace brenvale::engine
