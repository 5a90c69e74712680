#include "http/response.hpp"

#include "os/fd.hpp"
#include "testing/loopback.hpp"
#include "testing/parse.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvale::http {
namespace {

Request fresh(std::string request_line = "GET / HTTP/1.1\r\n\r\n") {
    return std::move(testing::parse_request(BufferedStream(HttpStream::memory(std::move(request_line)))).value());
}

std::string wire(const Request& r) {
    return r.stream.inner().output();
}

TEST(ReasonPhraseTest, TableAndUnknownCodes) {
    struct Case {
        std::uint16_t code;
        std::string_view reason;
    };
    const Case cases[] = {
        {200, "OK"},
        {203, "NON-AUTHORITATIVE INFORMATION"},
        {206, "PARTIAL CONTENT"},
        {308, "PERMANENT REDIRECT"},
        {401, "UNAUTHORIZED"},
        {416, "REQUESTED RANGE NOT SATISFIABLE"},
        {429, "TOO MANY REQUESTS"},
        {501, "NOT IMPLEMENTED"},
        {503, "SERVICE UNAVAILABLE"},
        {505, "HTTP VERSION NOT SUPPORTED"},
        {402, "?"},
        {305, "?"},
        {306, "?"},
        {417, "?"},
        {428, "?"},
        {430, "?"},
        {502, "?"},
        {504, "?"},
        {506, "?"},
        {0, "?"},
        {65535, "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reason_phrase(c.code), c.reason) << c.code;
}

TEST(ErrorPageTest, ExactText) {
    EXPECT_EQ(error_page_for(404), "<!DOCTYPE html>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
                                   "        <title>404 NOT FOUND</title>\n    </head>\n<body>\n"
                                   "    <h1>404 NOT FOUND</h1>\n</body>\n</html>");
    std::string page500 = error_page_for(500);
    EXPECT_NE(page500.find("<title>500 INTERNAL SERVER ERROR</title>"), std::string::npos);
    EXPECT_NE(page500.find("<h1>500 INTERNAL SERVER ERROR</h1>"), std::string::npos);
    EXPECT_EQ(page500.back(), '>');
    EXPECT_NE(error_page_for(402).find("<title>402 ?</title>"), std::string::npos);
    Request r = fresh();
    r.status = 403;
    EXPECT_EQ(r.error_page(), error_page_for(403));
}

// The writer adds no header of its own (no Date, no Server), except the
// announcement of a close: a 200 to a GET without a length ends with the
// connection (RFC 9112 6.3, 9.6), an answer to HEAD does not.
TEST(ResponseWriterTest, SendHeadAloneWritesOnlyTheStatusLine) {
    Request r = fresh();
    ASSERT_TRUE(r.send_head().has_value());
    EXPECT_EQ(wire(r), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    Request head = fresh("HEAD / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(head.send_head().has_value());
    EXPECT_EQ(wire(head), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(ResponseWriterTest, StatusLineFollowsTheRequestVersion) {
    struct Case {
        std::string line;
        std::uint16_t status;
        std::string expected;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n", 200, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/1.1\r\n", 200, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        // A later 1.x is answered as 1.1; a refused version too (its
        // answer is the refusal, in the version this server speaks).
        {"GET / HTTP/1.5\r\n", 404, "HTTP/1.1 404 NOT FOUND\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/2\r\n", 400, "HTTP/1.1 400 BAD REQUEST\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/9.9\r\n", 505, "HTTP/1.1 505 HTTP VERSION NOT SUPPORTED\r\nConnection: close\r\n\r\n"},
        {"GET / 1.25\r\n", 402, "HTTP/1.1 402 ?\r\nConnection: close\r\n\r\n"},
        {"GET / nan\r\n", 200, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        {"HEAD / HTTP/1.0\r\n", 200, "HTTP/1.0 200 OK\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Request r = fresh(c.line);
        r.status = c.status;
        ASSERT_TRUE(r.send_head().has_value());
        EXPECT_EQ(wire(r), c.expected) << c.line;
    }
}

TEST(ResponseWriterTest, RespondBytesSetsContentLengthAndHeadersAppearOnce) {
    Request r = fresh();
    // Names in other letter case are the same header: one line each, spelt
    // as last set.
    r.set_header("content-length", "999");
    r.set_header("X-A", "1");
    r.set_header("X-A", "2");
    r.set_header("x-a", "3");
    ASSERT_TRUE(r.respond_bytes("hello").has_value());
    EXPECT_EQ(wire(r), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-a: 3\r\n\r\nhello");

    Request empty = fresh();
    ASSERT_TRUE(empty.respond_bytes("").has_value());
    EXPECT_EQ(wire(empty), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

struct CountingSource : ByteSource {
    std::size_t total;
    std::size_t fail_at;
    std::size_t given = 0;
    CountingSource(std::size_t t, std::size_t f = static_cast<std::size_t>(-1)) : total(t), fail_at(f) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        if (given >= fail_at)
            return std::unexpected("read failed");
        std::size_t n = std::min({buffer.size(), total - given, std::size_t{700}, fail_at - given});
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<char>('a' + (given + i) % 26);
        given += n;
        return n;
    }
};

// A body without an announced length ends with the connection, so the
// connection must not be kept for another request.
TEST(ResponseWriterTest, UnframedBodyClosesTheConnection) {
    struct Case {
        std::string request;
        std::uint16_t status;
        bool length; // a "Content-Length" is set before the head is sent
        bool closes;
    };
    const Case cases[] = {
        {"POST /u HTTP/1.1\r\n\r\n", 200, false, true},
        {"GET /sleep HTTP/1.1\r\n\r\n", 200, false, true},
        {"GET /r HTTP/1.1\r\n\r\n", 308, true, false},
        {"HEAD /x HTTP/1.1\r\n\r\n", 200, false, false},
        {"GET /x HTTP/1.1\r\n\r\n", 204, false, false},
        {"GET /x HTTP/1.1\r\n\r\n", 304, false, false},
    };
    for (const Case& c : cases) {
        Request r = fresh(c.request);
        r.status = c.status;
        if (c.length)
            r.set_header("Content-Length", "0");
        ASSERT_TRUE(r.send_head().has_value());
        EXPECT_EQ(r.close_connection, c.closes) << c.request << " " << c.status;
    }
    Request streamed = fresh();
    ASSERT_TRUE(streamed.respond_stream(std::make_unique<CountingSource>(10)).has_value());
    EXPECT_TRUE(streamed.close_connection);
    Request bytes = fresh();
    ASSERT_TRUE(bytes.respond_bytes("x").has_value());
    EXPECT_FALSE(bytes.close_connection);
}

TEST(ResponseWriterTest, RespondStreamCopiesTheSourceUntilItEndsOrFails) {
    Request r = fresh();
    ASSERT_TRUE(r.respond_stream(std::make_unique<CountingSource>(2500)).has_value());
    std::string out = wire(r);
    // No length announced: the body ends with the connection, and says so.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.size(), head.size() + 2500u);
    EXPECT_EQ(out[head.size() + 2499], static_cast<char>('a' + 2499 % 26));

    Request failing = fresh();
    ASSERT_TRUE(failing.respond_stream(std::make_unique<CountingSource>(5000, 100)).has_value());
    EXPECT_EQ(wire(failing).size(), head.size() + 100u);
}

struct Cycle {
    std::string_view text = "hello, world!\n";
    std::size_t pos = 0;
    std::optional<char> next() {
        char c = text[pos];
        pos = (pos + 1) % text.size();
        return c;
    }
};

TEST(IterReaderTest, EndlessGeneratorFillsEveryBuffer) {
    IterReader<Cycle> reader{Cycle{}};
    char buffer[30];
    ASSERT_EQ(reader.read(buffer).value(), 30u);
    EXPECT_EQ(std::string(buffer, 30), "hello, world!\nhello, world!\nhe");
    ASSERT_EQ(reader.read(buffer).value(), 30u);
    EXPECT_EQ(std::string(buffer, 3), "llo");
    EXPECT_EQ(reader.read(std::span<char>(buffer, 0)).value(), 0u);
}

class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/brenvale-response-XXXXXX";
        fd_.reset(::mkstemp(name));
        path_ = name;
        EXPECT_EQ(::write(fd_.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    int fd() const { return fd_.get(); }

private:
    os::UniqueFd fd_;
    std::string path_;
};

TEST(ResponseWriterTest, RespondFileSendsTheRangeAndNeverMoreThanAnnounced) {
    TempFile file("0123456789");
    Request r = fresh();
    r.set_header("Content-Length", "4");
    EXPECT_EQ(r.respond_file(file.fd(), 3, 4).value(), 4u);
    EXPECT_EQ(wire(r), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n3456");
    EXPECT_FALSE(r.close_connection);

    // The file is shorter than announced: the body ends short and the
    // connection must not be reused. The head went out before the shortfall
    // was known, so it cannot announce the close.
    Request shrunk = fresh();
    shrunk.set_header("Content-Length", "100");
    EXPECT_EQ(shrunk.respond_file(file.fd(), 6, 100).value(), 4u);
    EXPECT_EQ(wire(shrunk), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n6789");
    EXPECT_TRUE(shrunk.close_connection);

    // Without a length the body is unframed: the close is announced.
    Request unframed = fresh();
    EXPECT_EQ(unframed.respond_file(file.fd(), 6, 4).value(), 4u);
    EXPECT_EQ(wire(unframed), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n6789");
    EXPECT_TRUE(unframed.close_connection);
}

// The bytes a file held when it was opened answer in its place where they
// cover the range; where they do not, the file is read.
TEST(ResponseWriterTest, RespondFileTakesTheBodyFromTheKeptContentThatCoversIt) {
    TempFile file("0123456789");
    const std::string kept = "abcdefghij"; // differs from the file, to show which was sent
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::string body;
    };
    const Case cases[] = {
        {0, 10, "abcdefghij"},
        {3, 4, "defg"},
        {9, 1, "j"},
        {8, 3, "89"},  // past the kept bytes: read from the file, which ends short
        {10, 1, ""},  // at the kept bytes' end: read from the file, which has no more
    };
    for (const Case& c : cases) {
        Request r = fresh();
        r.set_header("Content-Length", std::to_string(c.length));
        EXPECT_EQ(r.respond_file(file.fd(), c.offset, c.length, &kept).value(), c.body.size()) << c.offset;
        EXPECT_EQ(wire(r), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" + c.body)
            << c.offset;
        EXPECT_EQ(r.close_connection, c.body.size() < c.length) << c.offset;
    }
}

// A file body read by a fast client goes out in shares, so that it cannot
// keep the loop from its other connections: each call sends at most
// file_bytes_per_call bytes of it, though the socket has room for more, and
// the rest is pending.
TEST(ResponseWriterTest, DeferredFileBodyGoesOutInShares) {
    // Past the size that goes out with its head in one call.
    std::string content(100'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    TempFile file(content);
    auto [client, server] = testing::loopback_pair();
    ASSERT_EQ(::fcntl(server.get(), F_SETFL, O_NONBLOCK), 0);
    HttpStream socket = HttpStream::tcp(std::move(server));
    socket.set_nonblocking(std::chrono::milliseconds(60'000));
    testing::send_all(client.get(), "GET / HTTP/1.1\r\n\r\n");
    Request r = std::move(testing::parse_request(BufferedStream(std::move(socket))).value());
    r.may_defer_output = true;
    r.file_bytes_per_call = 4096;
    r.set_header("Content-Length", std::to_string(content.size()));
    // Bytes sent on loopback are in the peer's queue when the call returns;
    // the client takes them all after each call, so the socket always has
    // room for more than a share.
    std::string got;
    const auto take = [&] {
        int n = 0;
        EXPECT_EQ(::ioctl(client.get(), FIONREAD, &n), 0);
        std::string piece(static_cast<std::size_t>(n), '\0');
        if (n > 0) {
            EXPECT_EQ(::recv(client.get(), piece.data(), piece.size(), MSG_WAITALL), n);
        }
        got += piece;
        return piece.size();
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    ASSERT_EQ(r.respond_file(file.fd(), 0, content.size()).value(), content.size());
    EXPECT_EQ(take(), head.size() + 4096);
    std::size_t calls = 1;
    while (r.has_pending()) {
        const std::size_t left = head.size() + content.size() - got.size();
        ASSERT_TRUE(r.send_pending().has_value());
        EXPECT_EQ(take(), std::min<std::size_t>(4096, left));
        ASSERT_LT(++calls, 100u);
    }
    EXPECT_EQ(calls, (content.size() + 4095) / 4096);
    EXPECT_EQ(got, head + content);
    EXPECT_FALSE(r.close_connection);
}

} // namespace
} // namespace brenvale::http
