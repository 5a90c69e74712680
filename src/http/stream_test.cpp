#include "http/stream.hpp"

#include "testing/loopback.hpp"
#include "testing/scratch_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace brenvale::http {
namespace {

using namespace std::chrono_literals;

// A receive timeout on a blocking test socket, so that a read past what the
// peer sends fails instead of waiting for ever.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

TEST(HttpStreamTest, MemoryCollectsWritesAndEmptyRefusesThem) {
    HttpStream mem = HttpStream::memory("");
    ASSERT_TRUE(mem.write_all("abc").has_value());
    const std::string_view pieces[] = {"de", "", "f"};
    ASSERT_TRUE(mem.write_all(pieces).has_value());
    EXPECT_EQ(mem.output(), "abcdef");

    HttpStream empty = HttpStream::empty();
    EXPECT_TRUE(empty.write_all("").has_value());
    auto w = empty.write_all("x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "failed to write whole buffer");
    char b[4];
    EXPECT_EQ(empty.read(b).value(), 0u);
    EXPECT_EQ(empty.read_nowait(b).value(), 0u);
}

TEST(BufferedStreamTest, ReadLineReturnsLinesThenPartialLastLineThenZero) {
    BufferedStream s(HttpStream::memory("one\r\ntwo\nlast"), 4);
    std::string line;
    EXPECT_EQ(s.read_line(line).value(), 5u);
    EXPECT_EQ(line, "one\r\n");
    line.clear();
    EXPECT_EQ(s.read_line(line).value(), 4u);
    EXPECT_EQ(line, "two\n");
    line.clear();
    EXPECT_EQ(s.read_line(line).value(), 4u);
    EXPECT_EQ(line, "last");
    line.clear();
    EXPECT_EQ(s.read_line(line).value(), 0u);
    EXPECT_EQ(line, "");
}

TEST(BufferedStreamTest, InvalidUtf8LeavesTheLineUnchangedAndIsConsumed) {
    BufferedStream s(HttpStream::memory("ab\xff\ncd\n"));
    std::string line = "kept";
    auto r = s.read_line(line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(line, "kept");
    line.clear();
    EXPECT_EQ(s.read_line(line).value(), 3u);
    EXPECT_EQ(line, "cd\n");
}

TEST(BufferedStreamTest, ReadLineLimitStopsAnEndlessLine) {
    BufferedStream s(HttpStream::memory(std::string(100, 'a') + "\n"), 16);
    std::string line;
    auto r = s.read_line(line, 50);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::LineTooLong);
    EXPECT_LE(line.size(), 50u);

    BufferedStream exact(HttpStream::memory(std::string(49, 'a') + "\n"), 16);
    EXPECT_EQ(exact.read_line(line, 50).value(), 50u);
}

TEST(BufferedStreamTest, FillIfEmptyReadsOnlyIntoAnEmptyBuffer) {
    BufferedStream s(HttpStream::memory("abcdef"), 4);
    EXPECT_EQ(s.fill_if_empty().value(), 4u);
    EXPECT_EQ(s.fill_if_empty().value(), 4u); // still unread: nothing read
    char two[2];
    ASSERT_TRUE(s.read_exact(two).has_value());
    EXPECT_EQ(s.fill_if_empty().value(), 2u);
    char four[4];
    ASSERT_TRUE(s.read_exact(std::span<char>(four, 2)).has_value());
    EXPECT_EQ(std::string(four, 2), "cd");
    EXPECT_EQ(s.fill_if_empty().value(), 2u);
    ASSERT_TRUE(s.read_exact(std::span<char>(four, 2)).has_value());
    EXPECT_EQ(std::string(four, 2), "ef");
    EXPECT_EQ(s.fill_if_empty().value(), 0u);
}

TEST(BufferedStreamTest, ReadExactFailsAtEarlyEnd) {
    BufferedStream s(HttpStream::memory(std::string(500, 'x')));
    char buffer[1024];
    auto r = s.read_exact(buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
}

TEST(BufferedStreamTest, LargeReadsBypassAnEmptyBuffer) {
    std::string input(20000, 'q');
    BufferedStream s(HttpStream::memory(input), 8192);
    std::string got(10000, '\0');
    EXPECT_EQ(s.read(std::span<char>(got.data(), got.size())).value(), 10000u);
    EXPECT_EQ(s.buffered(), 0u);
    char small[10];
    EXPECT_EQ(s.read(small).value(), 10u);
    EXPECT_EQ(s.buffered(), 8182u);
}

// What the connection reads with: nothing there yet would block, the peer's
// close is the end of the stream, bytes that came are read as they came.
TEST(TcpStreamTest, ReadNowaitTellsNothingYetFromTheEndOfTheStream) {
    auto [client, server] = testing::loopback_pair();
    ASSERT_EQ(::fcntl(server.get(), F_SETFL, O_NONBLOCK), 0);
    HttpStream s = HttpStream::tcp(std::move(server));
    s.set_nonblocking(5000ms);
    char b[8];
    auto nothing = s.read_nowait(b);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_TRUE(nothing.error().would_block());
    testing::send_all(client.get(), "GET");
    pollfd p{s.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(s.read_nowait(b).value(), 3u);
    EXPECT_EQ(std::string_view(b, 3), "GET");
    client.reset();
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(s.read_nowait(b).value(), 0u);
}

TEST(TcpStreamTest, WritesToAClosedPeerFailWithoutASignal) {
    auto [client, server] = testing::loopback_pair();
    HttpStream s = HttpStream::tcp(std::move(server));
    linger hard{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.reset(); // reset: the next sends fail
    std::string big(1 << 20, 'z');
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i)
        failed = !s.write_all(big).has_value();
    EXPECT_TRUE(failed);
}

// Bytes that differ from their neighbours at every offset, so that a lost,
// doubled or shifted piece shows.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// The server end of a loopback connection as a stream, non-blocking with a
// stall limit when `stall` is given.
BufferedStream server_stream(os::UniqueFd server, std::optional<std::chrono::milliseconds> stall) {
    if (stall)
        ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    HttpStream s = HttpStream::tcp(std::move(server));
    if (stall)
        s.set_nonblocking(*stall);
    return BufferedStream(std::move(s));
}

TEST(BufferedStreamTest, ReadExactToFileWritesBufferedThenStreamedBytes) {
    struct Case {
        std::size_t capacity;
        std::size_t count;
    };
    const Case cases[] = {{8192, 0}, {8192, 1}, {8192, 8000}, {8192, 8192}, {8192, 70000}, {4, 3 << 20}};
    for (const Case& c : cases) {
        const std::string payload = pattern(c.count);
        BufferedStream s(HttpStream::memory("head\n" + payload + "tail\n"), c.capacity);
        std::string line;
        ASSERT_EQ(s.read_line(line).value(), 5u);
        testing::ScratchFile file;
        ASSERT_EQ(::write(file.fd(), "pre", 3), 3);
        auto r = s.read_exact_to_file(file.fd(), c.count);
        ASSERT_TRUE(r.has_value()) << c.count << ": " << r.error().message();
        EXPECT_TRUE(file.content() == "pre" + payload) << c.count;
        line.clear();
        EXPECT_EQ(s.read_line(line).value(), 5u) << c.count;
        EXPECT_EQ(line, "tail\n") << c.count;
    }
    BufferedStream short_stream(HttpStream::memory("abc"));
    testing::ScratchFile file;
    auto r = short_stream.read_exact_to_file(file.fd(), 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(file.content(), "abc");
}

// Over a socket the bytes past the buffer are spliced into the file (counts
// of 64 KiB and more) or read in large pieces; either way exactly the counted
// bytes land in the file after what it held, and the next byte stays on the
// connection.
TEST(TcpStreamTest, ReadExactToFileMovesExactlyTheCountedBytes) {
    struct Case {
        std::string_view name;
        std::size_t count;
        bool nonblocking;
        bool append; // O_APPEND: the file takes no spliced writes
    };
    const Case cases[] = {
        {"empty", 0, false, false},
        {"one byte, in the read buffer", 1, false, false},
        {"one below the splice minimum", 65535, false, false},
        {"at the splice minimum", 65536, false, false},
        {"one past a 1 MiB pipe", (1 << 20) + 1, false, false},
        {"several pipes", (3 << 20) + 7, false, false},
        {"several pipes, non-blocking", (3 << 20) + 7, true, false},
        {"into a file without spliced writes", (3 << 20) + 7, false, true},
        {"into a file without spliced writes, non-blocking", 100000, true, true},
    };
    for (const Case& c : cases) {
        auto [client, server] = testing::loopback_pair();
        BufferedStream s = server_stream(std::move(server), c.nonblocking ? std::optional(5000ms) : std::nullopt);
        // A read past the count fails instead of waiting for ever.
        if (!c.nonblocking) {
            set_receive_timeout(s.inner().fd(), 5000ms);
        }
        const std::string payload = pattern(c.count);
        std::jthread sender([&, fd = client.get()] { testing::send_all(fd, "head\n" + payload + "tail\n"); });
        std::string line;
        ASSERT_EQ(s.read_line(line).value(), 5u) << c.name;
        testing::ScratchFile file;
        ASSERT_EQ(::write(file.fd(), "pre", 3), 3);
        if (c.append) {
            ASSERT_EQ(::fcntl(file.fd(), F_SETFL, O_APPEND), 0);
        }
        auto r = s.read_exact_to_file(file.fd(), c.count);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        EXPECT_TRUE(file.content() == "pre" + payload) << c.name;
        line.clear();
        ASSERT_TRUE(s.read_line(line).has_value()) << c.name;
        EXPECT_EQ(line, "tail\n") << c.name;
    }
}

TEST(TcpStreamTest, ReadExactToFileFailsOnAnEarlyEndAStallOrAFullDevice) {
    constexpr std::size_t kAnnounced = 200000;
    constexpr std::size_t kSent = 100000;
    struct Case {
        std::string_view name;
        bool peer_closes;
        std::optional<std::chrono::milliseconds> stall; // non-blocking with this stall limit
        bool receive_timeout;                           // blocking with a 200 ms receive timeout
        bool full_device;                               // the file is /dev/full
        std::string error;
    };
    const Case cases[] = {
        {"peer closes mid-body", true, std::nullopt, false, false, "failed to fill whole buffer"},
        {"peer closes mid-body, non-blocking", true, 5000ms, false, false, "failed to fill whole buffer"},
        {"peer stalls past the stall limit", false, 200ms, false, false, "Connection timed out"},
        {"peer stalls past the receive timeout", false, std::nullopt, true, false, "Resource temporarily unavailable"},
        {"file system full", false, std::nullopt, false, true, "No space left on device"},
    };
    for (const Case& c : cases) {
        auto [client, server] = testing::loopback_pair();
        BufferedStream s = server_stream(std::move(server), c.stall);
        if (c.receive_timeout) {
            set_receive_timeout(s.inner().fd(), 200ms);
        }
        const std::string payload = pattern(c.full_device ? kAnnounced : kSent);
        testing::send_all(client.get(), payload);
        if (c.peer_closes)
            client.reset();
        testing::ScratchFile scratch;
        os::UniqueFd full(c.full_device ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
        const int fd = c.full_device ? full.get() : scratch.fd();
        ASSERT_GE(fd, 0) << c.name;
        auto r = s.read_exact_to_file(fd, kAnnounced);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        if (!c.full_device) {
            EXPECT_TRUE(scratch.content() == payload) << c.name << ": what arrived is in the file";
        }
    }
}

} // namespace
} // namespace brenvale::http
