// LineBuffer: whole lines gathered for one or more descriptors and written
// together, so that a loop that answers many requests in one wake makes one
// write(2) per destination instead of one per line.
//
// Lines keep the order in which they were appended, per destination; a line
// is never split between two writes of its own. On a pipe or FIFO, where the
// kernel keeps a write whole only up to PIPE_BUF bytes, a batch goes out in
// pieces of at most PIPE_BUF bytes that end at line ends, so that lines of
// other writers to the same pipe (other buffers, other processes) fall
// between lines, never inside one. A single line longer than PIPE_BUF is
// written alone: while it is written, no other thread of the process writes
// to a pipe (see write_lines), so nothing of this process lands inside it.
//
// Threads: one buffer belongs to one event loop. append and flush may be
// called from any thread (a loop handed to a spare thread goes on filling the
// same buffer while the thread it left finishes a request); two small
// mutexes keep that sound and are uncontended while one thread serves the
// loop: `lines_` guards the gathered bytes (held for a copy, never for a
// system call), `writer_` lets one thread at a time write, so that batches
// leave in the order they were gathered.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenvale::log {

class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Adds `line` (one or more whole lines, each ending with '\n') for `fd`.
    void append(int fd, std::string_view line);

    // Writes everything appended so far, in order. When another thread is
    // writing this buffer's earlier lines, waits for it when `wait` is true;
    // otherwise returns false at once, leaving the lines gathered. A failed
    // write drops the rest of that destination's batch (there is nowhere to
    // report it). True when nothing was left unwritten by this call's choice.
    bool flush(bool wait = true);

    // Bytes appended and not yet taken by a flush.
    [[nodiscard]] std::size_t pending() const;

private:
    struct Destination {
        int fd = -1;
        bool pipe = false; // writes keep to PIPE_BUF pieces
        std::string bytes;
    };

    std::mutex lines_;
    std::vector<Destination> gathered_; // guarded by lines_
    // The bytes in gathered_, changed under lines_ and read without it: a
    // loop asks several times a wake.
    std::atomic<std::size_t> pending_{0};
    std::mutex writer_;
    std::vector<Destination> writing_; // guarded by writer_; reused storage
};

// Writes `bytes` (whole lines) to `fd`: at once, or in pieces of at most
// PIPE_BUF bytes that end at line ends when `pipe` is true, each beside the
// other threads' pieces, and a longer line alone. Retries short and
// interrupted writes; a failure drops the rest.
void write_lines(int fd, std::string_view bytes, bool pipe);

// The length of the first piece of `bytes` to write to a pipe: all of it when
// it fits in PIPE_BUF bytes, else up to the last line end within PIPE_BUF
// bytes, else the first line whole (or all of it when no line ends).
[[nodiscard]] std::size_t pipe_piece(std::string_view bytes);

// True when `fd` is a pipe or FIFO.
[[nodiscard]] bool is_pipe(int fd);

} // namespace brenvale::log
