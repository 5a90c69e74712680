/*
 * Checks byte counts, end of stream and failures of the two stream classes, first on memory
 * streams and then on real loopback sockets. The buffered tests wrap a memory stream in a
 * deliberately small buffer, so that lines straddle refills at points known in advance. The socket
 * tests move one end of a connected pair into a stream and drive the other end with plain system
 * calls. Where a test reads without waiting, it polls first, because bytes sent over loopback need
 * not have arrived yet.
 */
#include "http/stream.hpp"

#include "testing/loopback.hpp"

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

TEST(HttpStreamTest, MemoryCollectsWritesAndEmptyRefusesThem) {
    HttpStream mem = HttpStream::memory("");
    ASSERT_TRUE(mem.write_all("abc").has_value());
    // The empty piece in the middle must neither end the write early nor count as a send that
    // accepted nothing.
    const std::string_view pieces[] = {"de", "", "f"};
    ASSERT_TRUE(mem.write_all(pieces).has_value());
    EXPECT_EQ(mem.output(), "abcdef");

    // Writing zero bytes succeeds even here, since no byte is left unwritten; one byte is enough
    // to fail.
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
    // With 4 bytes of buffer the input arrives as "one\r", "\ntwo", "\nlas" and "t", so each of
    // the three lines is joined from two fills.
    BufferedStream s(HttpStream::memory("one\r\ntwo\nlast"), 4);
    std::string line;
    EXPECT_EQ(s.read_line(line).value(), 5u);
    EXPECT_EQ(line, "one\r\n");
    // read_line appends, so without this the next line would follow the last one in the string.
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
    // The bad byte costs its whole line: "ab", the byte and the LF are gone after the failure, and
    // the next read starts at "cd".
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

    // The LF counts towards the limit: 49 letters and the LF make exactly 50 bytes, which still
    // pass.
    BufferedStream exact(HttpStream::memory(std::string(49, 'a') + "\n"), 16);
    EXPECT_EQ(exact.read_line(line, 50).value(), 50u);
}

// read_line_view reads what read_line reads, in place or through its
// scratch string: every line, failure and end, at every buffer size.
TEST(BufferedStreamTest, ReadLineViewReadsWhatReadLineReads) {
    struct Case {
        std::string input;
        std::size_t limit;
    };
    // Limits are met and passed: "exactly-ten" with its LF is 12 bytes, just at its limit of 12,
    // while the 16 bytes of the next line exceed it.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 8192},
        {"one\ntwo\nlast", 8192},
        {"bad \xff line\nnext\n", 8192},
        {"exactly-ten\nlonger than ten\n", 12},
        {std::string(40, 'x') + "\nshort\n", 16},
        {"caf\xc3\xa9\n\xc3\n", 8192},
        {"", 8192},
    };
    for (const auto& [input, limit] : cases) {
        // A capacity of 1 forces longer lines through the scratch string; 64 holds any of these
        // inputs whole, so lines can be viewed in place.
        for (std::size_t capacity : {1, 3, 7, 64}) {
            BufferedStream plain(HttpStream::memory(input), capacity);
            BufferedStream viewed(HttpStream::memory(input), capacity);
            // Kept across lines without clearing, so leftovers of an earlier line would show up as
            // a mismatch.
            std::string scratch;
            for (int i = 0; i < 8; ++i) {
                std::string line;
                auto expected = plain.read_line(line, limit);
                auto got = viewed.read_line_view(scratch, limit);
                ASSERT_EQ(got.has_value(), expected.has_value()) << input << " capacity " << capacity << " line " << i;
                if (!expected) {
                    EXPECT_EQ(got.error().kind, expected.error().kind) << input << " capacity " << capacity;
                    // Reading goes on after a failure: the following lines match only if both
                    // streams consumed the same bytes for the bad one.
                    continue;
                }
                EXPECT_EQ(*got, line) << input << " capacity " << capacity << " line " << i;
                if (*expected == 0)
                    break;
            }
        }
    }
}

TEST(BufferedStreamTest, FillIfEmptyReadsOnlyIntoAnEmptyBuffer) {
    BufferedStream s(HttpStream::memory("abcdef"), 4);
    EXPECT_EQ(s.fill_if_empty().value(), 4u);
    EXPECT_EQ(s.fill_if_empty().value(), 4u); // still unread: nothing read
    EXPECT_EQ(s.unread().substr(0, 2), "ab");
    s.consume(2);
    EXPECT_EQ(s.fill_if_empty().value(), 2u);
    EXPECT_EQ(s.unread(), "cd");
    s.consume(2);
    EXPECT_EQ(s.fill_if_empty().value(), 2u);
    EXPECT_EQ(s.unread(), "ef");
    s.consume(2);
    EXPECT_EQ(s.fill_if_empty().value(), 0u);
}

TEST(BufferedStreamTest, LargeReadsBypassAnEmptyBuffer) {
    std::string input(20000, 'q');
    // 10000 bytes asked for exceed the 8192 of the buffer, so they come straight from the stream
    // in one read. The 10-byte read then fills the buffer and leaves 8192 - 10 = 8182 bytes in it.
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
    // set_nonblocking only records the mode, so the descriptor needs the flag set beforehand.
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
    // The peer's close also makes the socket readable, which is how the end of the stream is
    // awaited.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(s.read_nowait(b).value(), 0u);
}

TEST(TcpStreamTest, WritesToAClosedPeerFailWithoutASignal) {
    auto [client, server] = testing::loopback_pair();
    HttpStream s = HttpStream::tcp(std::move(server));
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end.
    linger hard{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.reset(); // reset: the next sends fail
    std::string big(1 << 20, 'z');
    bool failed = false;
    // The first sends may be accepted before the reset is noticed, hence several tries. A SIGPIPE
    // would end the test process before the check below.
    for (int i = 0; i < 10 && !failed; ++i)
        failed = !s.write_all(big).has_value();
    EXPECT_TRUE(failed);
}

// An answer held back for the close (MSG_MORE) reaches the peer even when
// the peer sent bytes this side never read, for which a close sends a reset.
TEST(TcpStreamTest, BytesHeldBackLeaveWithTheCloseDespiteUnreadInput) {
    auto [client, server] = testing::loopback_pair();
    ASSERT_EQ(::fcntl(server.get(), F_SETFL, O_NONBLOCK), 0);
    HttpStream s = HttpStream::tcp(std::move(server));
    s.set_nonblocking(5000ms);
    testing::send_all(client.get(), std::string(16384, 'x')); // never read
    const std::string_view answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const std::string_view pieces[] = {answer};
    // The count covers bytes the socket accepted, including those it still holds back.
    ASSERT_EQ(s.write_nowait(pieces, true).value(), answer.size());
    s.close();

    std::string got;
    char b[256];
    for (;;) {
        pollfd p{client.get(), POLLIN, 0};
        // Bounds each wait to five seconds, so an answer that never leaves fails the test instead
        // of hanging it.
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const ssize_t n = ::recv(client.get(), b, sizeof b, 0);
        if (n <= 0)
            break; // the FIN, or the reset after it
        got.append(b, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, answer);
}

} // namespace
} // namespace brenvale::http
