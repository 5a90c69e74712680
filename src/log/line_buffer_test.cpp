/*
 * Checks the line buffer against real pipes, and the choice of piece length directly. Lines go
 * from append through flush into a pipe; what comes out is collected in a string and checked for
 * order, wholeness and count. Two tests drain the pipe in a reader thread while others write.
 * Reading stops only at end of file or an error, so the write end has to be closed before the
 * reader is joined or a pipe is drained to its end.
 */
#include "log/line_buffer.hpp"

#include "os/fd.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brenvale::log {
namespace {

// The length includes the line feed, so the result has count * length bytes. It must be at least
// 1, since length - 1 would wrap at 0.
std::string lines_of(std::size_t count, std::size_t length, char fill = 'x') {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(length - 1, fill);
        out += '\n';
    }
    return out;
}

TEST(LineBufferTest, PipePiecesEndAtLineEndsWithinPipeBuf) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t piece;
    };
    const std::size_t kPipeBuf = PIPE_BUF;
    // With a PIPE_BUF of 4096, 64 lines of 64 bytes fill it exactly. Adding "a\n" gives 4098
    // bytes, and the last line end within the limit still yields 4096. Lines of 100 bytes stop at
    // 4000, as the 41st would end at 4100.
    const Case cases[] = {
        {"empty", "", 0},
        {"one short line", "GET / 200 OK\n", 13},
        {"exactly PIPE_BUF", lines_of(kPipeBuf / 64, 64), kPipeBuf},
        {"one byte past PIPE_BUF", lines_of(kPipeBuf / 64, 64) + "a\n", kPipeBuf},
        {"lines of 100 past PIPE_BUF", lines_of(100, 100), (kPipeBuf / 100) * 100},
        {"a first line longer than PIPE_BUF", lines_of(1, kPipeBuf + 10) + "b\n", kPipeBuf + 10},
        {"no line end at all", std::string(kPipeBuf + 5, 'z'), kPipeBuf + 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pipe_piece(c.bytes), c.piece) << c.name;
}

// Several buffers write batches far larger than PIPE_BUF to one pipe while a
// reader drains it: every line arrives whole, and each writer's lines in the
// order it appended them, the lines longer than PIPE_BUF too, which the
// kernel may let another write into.
TEST(LineBufferTest, BatchesOfSeveralWritersToOnePipeNeverSplitALine) {
    // The length of the filler of line `seq`: mostly short, every 50th past
    // PIPE_BUF.
    auto fill_for = [](int seq) {
        // Sequence 0 gives 37 filler bytes and sequence 89 gives none, as 90 * 37 is a multiple of
        // 90. Sequence 49 gives PIPE_BUF + 1000.
        return static_cast<std::size_t>(seq % 50 == 49 ? PIPE_BUF + 1000 + seq % 7 : ((seq + 1) * 37) % 90);
    };
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    os::UniqueFd read_end(ends[0]);
    os::UniqueFd write_end(ends[1]);
    constexpr int kWriters = 4;
    constexpr int kBatches = 40;
    constexpr int kLinesPerBatch = 300;

    std::string received;
    std::thread reader([&] {
        char chunk[3000]; // smaller than a batch, so writers meet a full pipe
        for (;;) {
            ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
            if (n <= 0)
                return;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    {
        // The jthreads join when this scope ends, so no writer still uses the descriptor when it
        // is closed below.
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                LineBuffer buffer;
                int sequence = 0;
                for (int b = 0; b < kBatches; ++b) {
                    for (int i = 0; i < kLinesPerBatch; ++i) {
                        // Lines of varying length, tagged with writer and sequence.
                        std::string line = "w" + std::to_string(w) + " " + std::to_string(sequence) + " ";
                        // The tag above already holds this sequence number; the increment comes
                        // after its last use. Each writer has its own filler letter, so foreign
                        // bytes inside a line show up.
                        line.append(fill_for(sequence++), static_cast<char>('a' + w));
                        line += '\n';
                        buffer.append(write_end.get(), line);
                    }
                    ASSERT_TRUE(buffer.flush());
                    EXPECT_EQ(buffer.pending(), 0u);
                }
            });
    }
    write_end.reset();
    reader.join();

    // The sequence number expected next from each writer. Lines of different writers may mix
    // freely, but each writer's own must count up without gaps.
    std::vector<int> next(kWriters, 0);
    std::size_t at = 0;
    int lines = 0;
    while (at < received.size()) {
        const std::size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line without its end at " << at;
        const std::string line = received.substr(at, end - at);
        at = end + 1;
        int w = -1;
        int seq = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d ", &w, &seq), 2) << "mangled line: " << line.substr(0, 80);
        ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 80);
        EXPECT_EQ(seq, next[static_cast<std::size_t>(w)]) << "writer " << w << " out of order";
        next[static_cast<std::size_t>(w)] = seq + 1;
        const std::size_t fill = fill_for(seq);
        // With no filler this starts at the line's end and gives an empty string, which is valid.
        const std::string tail = line.substr(line.size() - fill);
        EXPECT_EQ(tail, std::string(fill, static_cast<char>('a' + w))) << "line interleaved: " << line.substr(0, 80);
        ++lines;
    }
    // 4 * 40 * 300 = 48000 lines. The total also catches lines lost from the end of a writer's
    // sequence, which leave no gap.
    EXPECT_EQ(lines, kWriters * kBatches * kLinesPerBatch);
}

// A second thread may append while the first writes: nothing is lost or
// written twice, whichever thread flushes.
TEST(LineBufferTest, AppendsFromTwoThreadsAreWrittenOnceEach) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    os::UniqueFd read_end(ends[0]);
    os::UniqueFd write_end(ends[1]);
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;)
            received.append(chunk, static_cast<std::size_t>(n));
    });
    constexpr int kLines = 20000;
    {
        LineBuffer buffer;
        std::jthread a([&] {
            for (int i = 0; i < kLines; ++i) {
                buffer.append(write_end.get(), "a\n");
                // This thread does not wait: when the other is writing, flush returns false and
                // the lines stay gathered for a later one.
                if (i % 100 == 0)
                    buffer.flush(false);
            }
        });
        std::jthread b([&] {
            for (int i = 0; i < kLines; ++i) {
                buffer.append(write_end.get(), "b\n");
                if (i % 70 == 0)
                    buffer.flush(true);
            }
        });
        a.join();
        b.join();
        // Takes what was appended after the last successful flush; the buffer does not write it
        // out when destroyed.
        buffer.flush();
    }
    write_end.reset();
    reader.join();
    std::size_t as = 0;
    std::size_t bs = 0;
    // Each line is two bytes, so letters sit at even offsets and line feeds at odd ones.
    for (std::size_t i = 0; i + 1 < received.size(); i += 2) {
        ASSERT_EQ(received[i + 1], '\n') << "at " << i;
        as += received[i] == 'a';
        bs += received[i] == 'b';
    }
    EXPECT_EQ(received.size(), 4u * kLines);
    EXPECT_EQ(as, static_cast<std::size_t>(kLines));
    EXPECT_EQ(bs, static_cast<std::size_t>(kLines));
}

TEST(LineBufferTest, DestinationsKeepTheirOwnLines) {
    int out[2];
    int file[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(file), 0);
    os::UniqueFd out_r(out[0]), out_w(out[1]), file_r(file[0]), file_w(file[1]);
    LineBuffer buffer;
    buffer.append(out_w.get(), "GET /a 200 OK\n");
    buffer.append(file_w.get(), "GET /a 200 OK\n");
    buffer.append(out_w.get(), "GET /b 404 NOT FOUND\n");
    // Counts bytes over both destinations, line feeds included: 49 in all.
    EXPECT_EQ(buffer.pending(), 14u + 14u + 21u);
    ASSERT_TRUE(buffer.flush(false));
    EXPECT_EQ(buffer.pending(), 0u);
    // Draining happens on this same thread, so an open write end would leave the last read waiting
    // forever. The few bytes written fit in the pipes meanwhile.
    out_w.reset();
    file_w.reset();
    auto drain = [](int fd) {
        std::string s;
        char c[256];
        for (ssize_t n; (n = ::read(fd, c, sizeof c)) > 0;)
            s.append(c, static_cast<std::size_t>(n));
        return s;
    };
    EXPECT_EQ(drain(out_r.get()), "GET /a 200 OK\nGET /b 404 NOT FOUND\n");
    EXPECT_EQ(drain(file_r.get()), "GET /a 200 OK\n");
}

} // namespace
} // namespace brenvale::log
