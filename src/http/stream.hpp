// Connection streams: the byte channel under the HTTP layer.
//
// An HttpStream is a connected TCP socket, an in-memory pair of byte buffers
// (input to read, output collected) or an empty stream. A BufferedStream puts a
// fixed read buffer in front of one: request lines and bodies are read through
// the buffer, while response writes go straight to the HttpStream underneath.
//
// Operating-system failures keep their errno in an IoError until message()
// turns them into text. Every operation retries interrupted system calls.
#pragma once

#include "http/head_memory.hpp"
#include "os/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvale::http {

// The failure of a stream operation.
struct IoError {
    enum class Kind : std::uint8_t {
        Os,            // `code` holds the errno
        WriteZero,     // "failed to write whole buffer"
        UnexpectedEof, // "failed to fill whole buffer"
        InvalidUtf8,   // "stream did not contain valid UTF-8"
        LineTooLong,   // a line exceeded the caller's limit
        HeadRefused,   // a head could not grow within the head memory's budget
    };
    Kind kind = Kind::Os;
    int code = 0;

    static IoError os(int errno_value) { return {Kind::Os, errno_value}; }
    static IoError of(Kind kind) { return {kind, 0}; }

    // True when a non-blocking operation found nothing to read or no room to
    // write (EAGAIN).
    [[nodiscard]] bool would_block() const;
    // The error text: the system's description for Os, else the fixed text.
    [[nodiscard]] std::string message() const;
};

class HttpStream {
public:
    enum class Kind : std::uint8_t { Tcp, Memory, Empty };

    // A connected TCP socket, owned: destroying the stream closes it.
    [[nodiscard]] static HttpStream tcp(os::UniqueFd socket);
    // Reads come from `input`; writes are collected in output().
    [[nodiscard]] static HttpStream memory(std::string input);
    // Nothing to read; every non-empty write fails.
    [[nodiscard]] static HttpStream empty();

    HttpStream(HttpStream&&) noexcept = default;
    HttpStream& operator=(HttpStream&&) noexcept = default;
    ~HttpStream();

    [[nodiscard]] Kind kind() const { return kind_; }
    // The socket of a Tcp stream, -1 otherwise.
    [[nodiscard]] int fd() const { return fd_.get(); }
    // Bytes written to a Memory stream so far.
    [[nodiscard]] const std::string& output() const { return output_; }

    // Marks the socket as non-blocking (the caller has set O_NONBLOCK). Reads
    // and writes then still complete as on a blocking socket, but a wait for
    // the peer that makes no progress for `stall` fails with ETIMEDOUT
    // ("Connection timed out"), so a stalled peer cannot hold the caller
    // forever.
    void set_nonblocking(std::chrono::milliseconds stall);
    // True after set_nonblocking.
    [[nodiscard]] bool nonblocking() const { return nonblocking_; }
    // Closes the socket now; later operations fail with EBADF. Bytes the
    // last send held back (`more`) leave first, with the end of the stream.
    void close();
    // Ends the stream for sending (a FIN after what was sent and held back);
    // reading goes on.
    void shut_for_sending();

    // Reads at most buffer.size() bytes; 0 means end of stream.
    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer);
    // Reads what has arrived, never waiting: nothing there yet fails with an
    // error for which would_block() is true. Memory and Empty streams read as
    // read() does.
    [[nodiscard]] std::expected<std::size_t, IoError> read_nowait(std::span<char> buffer);
    // True when the last read from the socket found nothing more queued: it
    // would have blocked, the stream ended, or it took less than it could.
    // False after a read that filled its buffer, which may have left bytes
    // behind; an edge-triggered poll reports no more for those.
    [[nodiscard]] bool read_dry() const { return read_dry_; }
    // Writes every byte. A send that accepts nothing fails with WriteZero.
    [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes);
    // Writes the pieces in order as if concatenated, in as few sends as the
    // system allows. With `more`, tells the socket that further data follows
    // at once (MSG_MORE), so a head is coalesced with the body sent next.
    [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::string_view> pieces, bool more = false);
    // As write_all, but stops instead of waiting when the socket takes no
    // more: returns the count of bytes written from the start of the pieces.
    // Memory and Empty streams write as write_all does.
    [[nodiscard]] std::expected<std::size_t, IoError> write_nowait(std::span<const std::string_view> pieces,
                                                                   bool more = false);
    // Sends up to `count` bytes of the open file `file_fd` from `offset`
    // without copying them through user space. Returns the bytes sent, fewer
    // than `count` only when the file ended first.
    [[nodiscard]] std::expected<std::uint64_t, IoError> send_file(int file_fd, std::uint64_t offset,
                                                                  std::uint64_t count);
    // As send_file, but stops instead of waiting when the socket takes no
    // more: returns the bytes sent, which is less than `count` either because
    // the file ended (`*file_ended` true) or because the socket is full.
    [[nodiscard]] std::expected<std::uint64_t, IoError> send_file_nowait(int file_fd, std::uint64_t offset,
                                                                         std::uint64_t count, bool* file_ended);
    // A Length body of kSpliceMinimum bytes or more left to come is moved
    // from a Tcp socket into its file with splice_nowait.
    static constexpr std::uint64_t kSpliceMinimum = 65536;
    // Moves what has arrived of the next `count` bytes of a Tcp stream into
    // the open file `file_fd` through the pipe `pipe_in` -> `pipe_out` (empty
    // on entry and on return), never waiting for the peer. Returns the count
    // moved; `*ended` is set when the peer ended the stream, `*refused` when
    // the system cannot splice this socket or into this file (the bytes
    // counted are in the file; the caller copies the rest). Fails with the
    // errno of the splice or the write.
    [[nodiscard]] std::expected<std::uint64_t, IoError> splice_nowait(int file_fd, std::uint64_t count, int pipe_in,
                                                                      int pipe_out, std::size_t pipe_size, bool* ended,
                                                                      bool* refused);
    // The pipe size asked for by splice_nowait's callers.
    static constexpr std::size_t kFilePiece = 1 << 20;

private:
    HttpStream() = default;

    // Waits until the socket is readable (POLLIN) or writable (POLLOUT), at
    // most the stall time; false when it passed.
    [[nodiscard]] std::expected<bool, IoError> wait_for(short events);
    // wait_for, with the stall time passing as ETIMEDOUT.
    [[nodiscard]] std::expected<void, IoError> await(short events);
    // After a socket call failed with errno: true when it may be tried again
    // (interrupted, or on a non-blocking socket it would have waited and the
    // socket is now ready for `events`); false when errno is the failure,
    // which it leaves as it was. ETIMEDOUT when the wait passed the stall time.
    [[nodiscard]] std::expected<bool, IoError> retry_after(short events);
    // write_all (wait) or write_nowait.
    [[nodiscard]] std::expected<std::size_t, IoError> send_pieces(std::span<const std::string_view> pieces, bool more,
                                                                  bool wait);

    Kind kind_ = Kind::Empty;
    bool nonblocking_ = false;
    std::chrono::milliseconds stall_{0};
    os::UniqueFd fd_;
    // The last send to the socket asked it to hold its bytes back (MSG_MORE).
    bool held_back_ = false;
    bool read_dry_ = false;
    std::string input_;
    std::size_t input_pos_ = 0;
    std::string output_;
};

class BufferedStream {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    explicit BufferedStream(HttpStream inner, std::size_t capacity = kDefaultCapacity);
    BufferedStream(BufferedStream&&) noexcept = default;
    BufferedStream& operator=(BufferedStream&&) noexcept = default;

    // Buffered read: a read at least as large as the buffer bypasses it when
    // the buffer is empty.
    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer);
    // Appends the bytes up to and including the next LF to `line`; returns the
    // count appended, 0 at end of stream. Bytes that are not valid UTF-8 are
    // consumed, `line` is restored and InvalidUtf8 is returned. When `limit` is
    // given, more than `limit` bytes without an LF fail with LineTooLong.
    [[nodiscard]] std::expected<std::size_t, IoError> read_line(std::string& line,
                                                                std::size_t limit = static_cast<std::size_t>(-1));
    // Reads the next line as read_line does (the same bytes consumed, the
    // same failures) and gives it as a view: of the buffer when the whole
    // line is there already, valid until the next read of this stream;
    // otherwise of `scratch`, which then holds it. Empty at end of stream.
    [[nodiscard]] std::expected<std::string_view, IoError> read_line_view(std::string& scratch,
                                                                          std::size_t limit);

    // Refills the buffer with one read of the stream when it holds no unread
    // bytes; returns the count read (0: end of stream). With bytes still
    // unread it reads nothing and returns their count.
    [[nodiscard]] std::expected<std::size_t, IoError> fill_if_empty();

    // Head mode, for reading a request head that may not have arrived whole.
    // From begin_head() on, every byte from the current position stays in
    // the buffer (which grows up to kMaxHeadCapacity), and a refill reads
    // only what has arrived: when nothing has, the read fails, would_block()
    // being true, and starved() tells so. rewind_head() goes back to where
    // the head began, so that it can be parsed again once more bytes are
    // there; end_head() leaves head mode.
    static constexpr std::size_t kMaxHeadCapacity = 81920;
    void begin_head();
    [[nodiscard]] bool starved() const { return starved_; }
    [[nodiscard]] bool head_mode() const { return head_mode_; }
    void rewind_head();
    void end_head();
    // Takes the buffer's growth beyond its first block from `memory` (which
    // outlives the stream): the first block is then HeadMemory::kFirstBlock
    // bytes, and a head that cannot grow within the budget fails its read
    // with HeadRefused and sets refused(). Without it the buffer grows on the
    // heap.
    void set_head_memory(HeadMemory* memory);
    // True after a read of the head failed for the budget.
    [[nodiscard]] bool refused() const { return refused_; }
    // True once the head memory evicted this stream's head for another's.
    [[nodiscard]] bool evicted() const { return share_ && share_->evicted(); }
    // Gives the buffer back and closes the stream.
    void close();
    // In head mode: reads what has arrived onto the end of the buffer. Returns
    // the count (0: end of stream); nothing there yet fails with would_block().
    [[nodiscard]] std::expected<std::size_t, IoError> append_nowait();
    // Bytes buffered from the start of the head (in head mode).
    [[nodiscard]] std::string_view head_bytes() const;
    // Frees the buffer while it holds no unread bytes; the next read
    // allocates it again. Keeps an idle connection small. end_head() gives a
    // grown block back too, keeping what is unread when it fits a first block.
    void release_if_empty();

    // Unread bytes held in the buffer.
    [[nodiscard]] std::size_t buffered() const { return end_ - pos_; }
    // The unread bytes held in the buffer, and their consumption: n of them
    // (at most buffered()) are read.
    [[nodiscard]] std::string_view unread() const { return {data_ + pos_, end_ - pos_}; }
    void consume(std::size_t n) { pos_ += std::min(n, end_ - pos_); }
    [[nodiscard]] HttpStream& inner() { return inner_; }
    [[nodiscard]] const HttpStream& inner() const { return inner_; }

private:
    std::expected<std::size_t, IoError> fill();
    std::expected<std::size_t, IoError> fill_head();
    void allocate();
    void give_back_grown();

    HttpStream inner_;
    HeadMemory* memory_ = nullptr;
    // Made when a head first outgrows its first block, so that a connection
    // whose heads fit one neither allocates it nor reads it each request.
    // Declared after inner_, so that a grown block leaves the head memory's
    // registry before the socket closes.
    std::unique_ptr<HeadShare> share_;
    // Gives a first block back to the thread's kept blocks (stream.cpp),
    // a buffer of any other size to the heap.
    struct BlockDeleter {
        std::size_t size; // zero in an empty Block
        void operator()(char* block) const noexcept;
    };
    using Block = std::unique_ptr<char[], BlockDeleter>;
    [[nodiscard]] static Block new_block(std::size_t size);

    Block small_;          // the buffer when it is not a grown block
    char* data_ = nullptr; // small_ or the share's block
    std::size_t capacity_;
    std::size_t initial_capacity_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::size_t mark_ = 0; // start of the head, in head mode
    bool head_mode_ = false;
    bool starved_ = false;
    bool refused_ = false;
};

} // namespace brenvale::http
