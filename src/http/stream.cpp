/*
 * Carries the bytes of a connection between the HTTP code and a socket, an in-memory buffer or an
 * empty end that holds nothing. Writes and file bodies go straight to HttpStream, while reads
 * usually pass through the block of BufferedStream, whose unread bytes lie between pos_ and end_.
 * Between begin_head and end_head that block is appended to instead of refilled, so that a request
 * head stays whole from mark_ on and rewind_head can start its parse again. First-size blocks are
 * recycled by each thread; grown ones count against a shared budget once a HeadMemory is set.
 */
#include "http/stream.hpp"

#include "os/error.hpp"
#include "os/fd.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace brenvale::http {
namespace {

// A single send or receive offers at most this many bytes.
constexpr std::size_t kMaxIo = INT_MAX;

// One receive, retried when interrupted. A connection shut down for
// receiving reads as the end of the stream.
std::expected<std::size_t, IoError> receive(int fd, std::span<char> buffer, int flags) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), kMaxIo), flags);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == ESHUTDOWN)
            return 0;
        return std::unexpected(IoError::os(errno));
    }
}

// Writes all of `bytes` to the file `fd`.
std::expected<void, IoError> write_to_file(int fd, std::string_view bytes) {
    if (auto w = os::write_all(fd, bytes); !w)
        return std::unexpected(IoError::os(w.error()));
    return {};
}

} // namespace

// An errno value is meaningful only under Kind::Os, so the kind is tested before the code.
bool IoError::would_block() const {
    return kind == Kind::Os && (code == EAGAIN || code == EWOULDBLOCK);
}

std::string IoError::message() const {
    switch (kind) {
    case Kind::Os:
        return os::os_error_text(code);
    case Kind::WriteZero:
        return "failed to write whole buffer";
    case Kind::UnexpectedEof:
        return "failed to fill whole buffer";
    case Kind::InvalidUtf8:
        return "stream did not contain valid UTF-8";
    case Kind::LineTooLong:
        return "line too long";
    case Kind::HeadRefused:
        return "unfinished request heads past the memory budget";
    }
    return "unknown error";
}

HttpStream HttpStream::tcp(os::UniqueFd socket) {
    HttpStream s;
    s.kind_ = Kind::Tcp;
    s.fd_ = std::move(socket);
    return s;
}

HttpStream HttpStream::memory(std::string input) {
    HttpStream s;
    s.kind_ = Kind::Memory;
    s.input_ = std::move(input);
    return s;
}

HttpStream HttpStream::empty() {
    return HttpStream();
}

HttpStream::~HttpStream() = default;

void HttpStream::close() {
    // Shut for sending, the socket sends what it holds back with the FIN, in
    // one segment when they fit; a close alone would drop them for a reset
    // when the peer has sent bytes this side never read.
    if (held_back_)
        shut_for_sending();
    fd_.reset();
}

// Receiving stays open. Clearing held_back_ keeps a later close() from shutting the socket a
// second time.
void HttpStream::shut_for_sending() {
    if (fd_.valid())
        ::shutdown(fd_.get(), SHUT_WR);
    held_back_ = false;
}

// This records the mode but does not touch the descriptor: the caller sets O_NONBLOCK on the
// socket itself. The stall limits each single wait, not a whole transfer.
void HttpStream::set_nonblocking(std::chrono::milliseconds stall) {
    nonblocking_ = true;
    stall_ = stall;
}

// True means poll reported something, which may be an error or a hang-up; the caller's next call
// on the socket then finds out which. False means the stall time ran out.
std::expected<bool, IoError> HttpStream::wait_for(short events) {
    const auto deadline = std::chrono::steady_clock::now() + stall_;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end, so a deadline already past becomes
        // 0. At the other end, a stall of 3,000,000,000 ms is first waited as 2,147,483,647 ms,
        // and the deadline test below goes round again for the rest.
        int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        pollfd p{fd_.get(), events, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0)
            return true;
        if (n == 0) {
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            return false;
        }
        if (errno != EINTR)
            return std::unexpected(IoError::os(errno));
    }
}

// Call this straight after the failed call, while errno is still its own. True means try again;
// false means the failure is final, and errno still holds it because nothing has been called in
// between. An error means that the wait itself failed or timed out.
std::expected<bool, IoError> HttpStream::retry_after(short events) {
    const int error = errno;
    if (error == EINTR)
        return true;
    if (!nonblocking_ || (error != EAGAIN && error != EWOULDBLOCK))
        return false;
    if (auto ready = await(events); !ready)
        return std::unexpected(ready.error());
    return true;
}

std::expected<void, IoError> HttpStream::await(short events) {
    auto ready = wait_for(events);
    if (!ready)
        return std::unexpected(ready.error());
    if (!*ready)
        return std::unexpected(IoError::os(ETIMEDOUT));
    return {};
}

std::expected<std::size_t, IoError> HttpStream::read_nowait(std::span<char> buffer) {
    if (kind_ != Kind::Tcp)
        return read(buffer);
    auto n = receive(fd_.get(), buffer, MSG_DONTWAIT);
    // A short receive has emptied the socket's queue: 300 bytes into room for 4096 means dry,
    // while a full 4096 may have left more behind. A failed receive counts as dry too.
    read_dry_ = !n || *n < buffer.size();
    return n;
}

std::expected<std::size_t, IoError> HttpStream::read(std::span<char> buffer) {
    switch (kind_) {
    case Kind::Tcp:
        for (;;) {
            auto n = receive(fd_.get(), buffer, 0);
            read_dry_ = !n || *n < buffer.size();
            // On a blocking socket, would-block is the result of its own receive timeout, so it
            // goes to the caller instead of starting another wait.
            if (n || !nonblocking_ || !n.error().would_block())
                return n;
            // Nothing has arrived yet: wait, but not forever.
            if (auto ready = await(POLLIN); !ready)
                return std::unexpected(ready.error());
        }
    case Kind::Memory: {
        // Once the input is used up this gives 0, the same answer as a peer that has closed.
        std::size_t n = std::min(buffer.size(), input_.size() - input_pos_);
        std::memcpy(buffer.data(), input_.data() + input_pos_, n);
        input_pos_ += n;
        return n;
    }
    case Kind::Empty:
        return 0;
    }
    return 0;
}

std::expected<void, IoError> HttpStream::write_all(std::string_view bytes) {
    const std::string_view pieces[] = {bytes};
    return write_all(pieces);
}

// The count can be dropped: with waiting on, send_pieces succeeds only when all the bytes have
// been taken.
std::expected<void, IoError> HttpStream::write_all(std::span<const std::string_view> pieces, bool more) {
    auto sent = send_pieces(pieces, more, true);
    if (!sent)
        return std::unexpected(sent.error());
    return {};
}

// The count may fall short of the pieces' total when the socket is full; the caller keeps the rest
// and offers it again.
std::expected<std::size_t, IoError> HttpStream::write_nowait(std::span<const std::string_view> pieces, bool more) {
    return send_pieces(pieces, more, false);
}

// Sends the pieces in order, gathered into as few calls as the limits allow. `wait` decides what a
// full socket does: wait for room, or end the call with the count so far. An error return carries
// no count, so the transfer cannot be resumed after one.
std::expected<std::size_t, IoError> HttpStream::send_pieces(std::span<const std::string_view> pieces, bool more,
                                                            bool wait) {
    std::size_t written = 0;
    switch (kind_) {
    case Kind::Memory:
        for (std::string_view p : pieces) {
            output_.append(p);
            written += p.size();
        }
        return written;
    case Kind::Empty:
        for (std::string_view p : pieces)
            if (!p.empty())
                return std::unexpected(IoError::of(IoError::Kind::WriteZero));
        return written;
    case Kind::Tcp:
        break;
    }

    constexpr std::size_t kMaxPieces = 16;
    iovec iov[kMaxPieces];
    std::size_t next = 0;   // first piece not yet placed in iov
    std::size_t offset = 0; // bytes of pieces[next] already sent
    while (next < pieces.size()) {
        std::size_t count = 0;
        std::size_t total = 0;
        for (std::size_t i = next; i < pieces.size() && count < kMaxPieces && total < kMaxIo; ++i) {
            std::string_view p = pieces[i];
            // Only the first piece of a gather can be partly sent, so the offset applies to it
            // alone.
            if (i == next)
                p.remove_prefix(offset);
            std::size_t take = std::min(p.size(), kMaxIo - total);
            if (take == 0)
                continue;
            iov[count++] = {const_cast<char*>(p.data()), take};
            total += take;
        }
        // Only empty pieces are left, so the work is done. Sending them would return 0, which is
        // taken for a failed write below.
        if (count == 0)
            return written;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. MSG_MORE lets the kernel keep back a partial segment
        // for the bytes that follow.
        ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0) | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0) {
            if (!wait) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return written;
                return std::unexpected(IoError::os(errno));
            }
            // The peer reads slowly: wait for room, but not forever.
            auto again = retry_after(POLLOUT);
            if (!again)
                return std::unexpected(again.error());
            if (*again)
                continue;
            return std::unexpected(IoError::os(errno));
        }
        if (n == 0)
            return std::unexpected(IoError::of(IoError::Kind::WriteZero));
        // Noted only after bytes were accepted, since close() relies on it to know whether the
        // kernel may still hold some.
        held_back_ = more;
        // Advance past the sent bytes.
        auto sent = static_cast<std::size_t>(n);
        written += sent;
        // With pieces of 5, 0 and 8 bytes and 7 sent, the first piece uses up 5, the empty one is
        // passed over, and the last 2 become the offset into the third. The next gather starts
        // there.
        while (next < pieces.size()) {
            std::size_t left = pieces[next].size() - offset;
            if (sent < left) {
                offset += sent;
                break;
            }
            sent -= left;
            ++next;
            offset = 0;
        }
    }
    return written;
}

// Returns less than `count` when the file ends first, which is not an error; the caller must
// compare the two. The file's own position is neither used nor moved.
std::expected<std::uint64_t, IoError> HttpStream::send_file(int file_fd, std::uint64_t offset, std::uint64_t count) {
    std::uint64_t sent = 0;
    if (kind_ != Kind::Tcp) {
        char chunk[16384];
        while (sent < count) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, count - sent));
            ssize_t n = ::pread(file_fd, chunk, want, static_cast<off_t>(offset + sent));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(IoError::os(errno));
            }
            if (n == 0)
                break;
            if (auto w = write_all(std::string_view(chunk, static_cast<std::size_t>(n))); !w)
                return std::unexpected(w.error());
            sent += static_cast<std::uint64_t>(n);
        }
        return sent;
    }
    for (;;) {
        bool file_ended = false;
        // A short count has two causes, and file_ended tells them apart: the file has no more, or
        // the socket is full and the rest is still to be sent.
        auto n = send_file_nowait(file_fd, offset + sent, count - sent, &file_ended);
        if (!n)
            return std::unexpected(n.error());
        sent += *n;
        if (sent == count || file_ended)
            return sent;
        // The socket is full. A blocking one only says so at its send
        // timeout; a non-blocking one waits for room, but not forever.
        if (!nonblocking_)
            return std::unexpected(IoError::os(EAGAIN));
        if (auto ready = await(POLLOUT); !ready)
            return std::unexpected(ready.error());
    }
}

// sendfile has no flag for a single call, so this returns without waiting only when the socket
// itself is O_NONBLOCK. A short count with file_ended false means a full socket.
std::expected<std::uint64_t, IoError> HttpStream::send_file_nowait(int file_fd, std::uint64_t offset,
                                                                   std::uint64_t count, bool* file_ended) {
    *file_ended = false;
    if (kind_ != Kind::Tcp) {
        // This does not loop back here: send_file copies through its own chunk buffer for a stream
        // that is not a socket.
        auto sent = send_file(file_fd, offset, count);
        if (sent && *sent < count)
            *file_ended = true;
        return sent;
    }
    // Linux moves at most 0x7ffff000 bytes per call.
    constexpr std::uint64_t kMaxSendfile = 0x7ffff000;
    std::uint64_t sent = 0;
    while (sent < count) {
        // Given a position of its own, sendfile leaves the descriptor's alone. Asked for 100 bytes
        // from offset 6 of a 10-byte file, it moves 4, then returns 0 at offset 10, and the call
        // ends with 4 and file_ended set.
        auto pos = static_cast<off_t>(offset + sent);
        std::size_t want = static_cast<std::size_t>(std::min(kMaxSendfile, count - sent));
        ssize_t n = ::sendfile(fd_.get(), file_fd, &pos, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return sent;
            return std::unexpected(IoError::os(errno));
        }
        if (n == 0) {
            *file_ended = true;
            break;
        }
        held_back_ = false; // a sendfile sends what was held back with its own bytes
        sent += static_cast<std::uint64_t>(n);
    }
    return sent;
}

// Moves body bytes from the socket through a pipe into the file, at the file's current position.
// The pipe must be empty on entry. On `refused` the returned bytes are in the file and the caller
// copies the rest by ordinary reads and writes. After an error the pipe may still hold bytes.
std::expected<std::uint64_t, IoError> HttpStream::splice_nowait(int file_fd, std::uint64_t count, int pipe_in,
                                                                int pipe_out, std::size_t pipe_size, bool* ended,
                                                                bool* refused) {
    *ended = false;
    *refused = false;
    // A splice that moves all it was asked may have left bytes queued.
    read_dry_ = false;
    std::uint64_t moved = 0;
    while (moved < count) {
        // The pipe is empty at the start of each round, so a round can ask for its full size. For
        // 100,000 bytes and a pipe of 65,536, the first asks for 65,536 and, if it gets them, the
        // second for 34,464.
        ssize_t in = ::splice(fd_.get(), nullptr, pipe_in, nullptr,
                              static_cast<std::size_t>(std::min<std::uint64_t>(pipe_size, count - moved)),
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                read_dry_ = true;
                return moved;
            }
            if (errno == ESHUTDOWN) {
                *ended = true;
                read_dry_ = true;
                return moved;
            }
            // Nothing was taken from the socket in this round, so there is no pipe content to
            // rescue before the caller takes over.
            if (errno == EINVAL || errno == ENOSYS) {
                *refused = true;
                return moved;
            }
            return std::unexpected(IoError::os(errno));
        }
        if (in == 0) {
            *ended = true;
            read_dry_ = true;
            return moved;
        }
        auto left = static_cast<std::size_t>(in);
        while (left > 0) {
            ssize_t out = ::splice(pipe_out, nullptr, file_fd, nullptr, left, SPLICE_F_MOVE);
            if (out > 0) {
                left -= static_cast<std::size_t>(out);
                continue;
            }
            if (out < 0 && errno == EINTR)
                continue;
            if (out < 0 && errno == EINVAL) {
                // The file takes no spliced writes: write out what the pipe
                // holds, and let the caller copy the rest.
                std::unique_ptr<char[]> buffer(new char[left]);
                // These bytes have already left the socket and cannot be read from it again, so
                // they must reach the file here.
                while (left > 0) {
                    ssize_t n = ::read(pipe_out, buffer.get(), left);
                    if (n < 0 && errno == EINTR)
                        continue;
                    // The pipe is known to hold `left` more bytes, so an end of file here is
                    // reported as an I/O error.
                    if (n <= 0)
                        return std::unexpected(IoError::os(n < 0 ? errno : EIO));
                    if (auto w = write_to_file(file_fd, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
                        !w)
                        return std::unexpected(w.error());
                    left -= static_cast<std::size_t>(n);
                }
                *refused = true;
                // All of this round's bytes count: part may have gone by splice, the rest by the
                // writes above.
                return moved + static_cast<std::uint64_t>(in);
            }
            return std::unexpected(out < 0 ? IoError::os(errno) : IoError::of(IoError::Kind::WriteZero));
        }
        // Added only once the pipe is empty, so the count returned covers bytes that are in the
        // file.
        moved += static_cast<std::uint64_t>(in);
    }
    return moved;
}

namespace {

// First blocks of request heads, kept by each thread for its next head. A
// kept-alive connection gives its block back after every request, and the
// allocator's per-thread cache takes no block this large: each request would
// otherwise pay for a malloc and a free from the heap's bins.
class KeptBlocks {
public:
    KeptBlocks() = default;
    // The array owns its blocks by raw pointer, so a copy would free them twice.
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks() {
        alive_ = false;
        for (std::size_t i = 0; i < count_; ++i)
            delete[] blocks_[i];
    }
    // The block given back last goes out first. It is not cleared and may hold an earlier head, so
    // nothing past the filled part may be read.
    char* take() { return count_ > 0 ? blocks_[--count_] : new char[HeadMemory::kFirstBlock]; }
    void give(char* block) noexcept {
        // A stream destroyed after this thread's kept blocks (at exit) frees
        // its block itself.
        if (alive_ && count_ < blocks_.size())
            blocks_[count_++] = block;
        else
            delete[] block;
    }

private:
    // At most this many, 128 KiB a thread: idle connections hold no block,
    // so only a thread's bursts of heads come back here.
    std::array<char*, 32> blocks_{};
    std::size_t count_ = 0;
    bool alive_ = true;
};

thread_local KeptBlocks kept_blocks;

} // namespace

// The recorded size decides where the block goes, so it must be the size that was allocated;
// new_block sets both together.
void BufferedStream::BlockDeleter::operator()(char* block) const noexcept {
    if (size == HeadMemory::kFirstBlock)
        kept_blocks.give(block);
    else
        delete[] block;
}

BufferedStream::Block BufferedStream::new_block(std::size_t size) {
    return Block(size == HeadMemory::kFirstBlock ? kept_blocks.take() : new char[size], BlockDeleter{size});
}

// A capacity of 0 becomes 1, because a read into no room returns 0 and would pass for the end of
// the stream.
BufferedStream::BufferedStream(HttpStream inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity == 0 ? 1 : capacity), initial_capacity_(capacity_) {}

// Outside head mode this overwrites the block, so the callers here come only when pos_ has reached
// end_. A count of 0 is the end of the stream; on an error the positions stay as they were.
std::expected<std::size_t, IoError> BufferedStream::fill() {
    if (head_mode_)
        return fill_head();
    if (!data_)
        allocate();
    auto n = inner_.read(std::span<char>(data_, capacity_));
    if (!n)
        return n;
    pos_ = 0;
    end_ = *n;
    return n;
}

std::expected<std::size_t, IoError> BufferedStream::fill_head() {
    if (!data_)
        allocate();
    if (mark_ > 0) {
        // Move the head to the front, so that it stays whole.
        std::memmove(data_, data_ + mark_, end_ - mark_);
        // Positions shift along with the bytes: mark 100, pos 140 and end 300 become 0, 40 and
        // 200. Views into the block taken before this no longer show the same text.
        pos_ -= mark_;
        end_ -= mark_;
        mark_ = 0;
    }
    // The head is already at the front, so a full block means that the head, with whatever follows
    // it, needs more room. Capacity doubles up to the maximum, and a block full at that size is
    // refused.
    if (end_ == capacity_) {
        if (capacity_ >= kMaxHeadCapacity)
            return std::unexpected(IoError::of(IoError::Kind::LineTooLong));
        std::size_t grown = std::min(capacity_ * 2, kMaxHeadCapacity);
        if (memory_) {
            // The larger blocks come from the shared head memory and count
            // against its budget. The share is made for the first head
            // that grows: most connections never need one.
            if (!share_)
                share_ = std::make_unique<HeadShare>(*memory_, inner_.fd());
            char* bigger = share_->grow(data_, end_, grown);
            if (!bigger) {
                refused_ = true;
                return std::unexpected(IoError::of(IoError::Kind::HeadRefused));
            }
            // The old block is let go only after grow has been given its bytes, since small_ may
            // own them.
            small_.reset();
            data_ = bigger;
        } else {
            Block bigger = new_block(grown);
            std::memcpy(bigger.get(), data_, end_);
            // The copy comes first, because this assignment frees the block that data_ still
            // points to.
            small_ = std::move(bigger);
            data_ = small_.get();
        }
        capacity_ = grown;
    }
    // The read does not wait for the socket: a head that is not all there yet comes back as
    // would-block with starved_ set, and can be tried again after rewind_head.
    auto n = inner_.read_nowait(std::span<char>(data_ + end_, capacity_ - end_));
    if (!n) {
        if (n.error().would_block())
            starved_ = true;
        return n;
    }
    end_ += *n;
    return n;
}

void BufferedStream::allocate() {
    small_ = new_block(initial_capacity_);
    data_ = small_.get();
    capacity_ = initial_capacity_;
}

void BufferedStream::set_head_memory(HeadMemory* memory) {
    memory_ = memory;
    if (!memory)
        return;
    initial_capacity_ = HeadMemory::kFirstBlock;
    // A block already in use keeps its real size in capacity_; the new first size applies from the
    // next allocation.
    if (!data_)
        capacity_ = initial_capacity_;
}

void BufferedStream::give_back_grown() {
    if (!share_ || share_->held() == 0)
        return;
    // What is left unread (the start of a body, a pipelined request) moves
    // to a first block when it fits one; otherwise the grown block stays
    // until it is read.
    const std::size_t left = end_ - pos_;
    // With a first block of 1000 bytes, 300 unread bytes would move to a new one, while 1500 would
    // stay in the grown block.
    if (left > initial_capacity_)
        return;
    Block small = left > 0 ? new_block(initial_capacity_) : Block();
    if (left > 0)
        std::memcpy(small.get(), data_ + pos_, left);
    // The copy above must come before this, since the unread bytes lie in the block being
    // released. With nothing unread, data_ becomes null and the next fill allocates.
    share_->release();
    small_ = std::move(small);
    data_ = small_.get();
    capacity_ = initial_capacity_;
    pos_ = 0;
    end_ = left;
}

void BufferedStream::close() {
    if (share_)
        share_->release();
    small_.reset();
    data_ = nullptr;
    pos_ = end_ = mark_ = 0;
    capacity_ = initial_capacity_;
    inner_.close();
}

// The mark is set at the first unread byte, so bytes that arrived behind the previous request
// count as the start of this head.
void BufferedStream::begin_head() {
    head_mode_ = true;
    starved_ = false;
    refused_ = false;
    mark_ = pos_;
}

void BufferedStream::rewind_head() {
    pos_ = mark_;
    starved_ = false;
}

// Views into the head must not be used after this, as its block may be given back. Head mode and
// the mark are cleared first because the unread bytes may move to the front of another block.
void BufferedStream::end_head() {
    head_mode_ = false;
    starved_ = false;
    mark_ = 0;
    give_back_grown();
}

std::expected<std::size_t, IoError> BufferedStream::append_nowait() {
    return fill_head();
}

// Runs to the end of what has arrived, so it may include bytes past the head. The view holds until
// the block is next filled, moved or released.
std::string_view BufferedStream::head_bytes() const {
    if (!data_)
        return {};
    return std::string_view(data_ + mark_, end_ - mark_);
}

void BufferedStream::release_if_empty() {
    // In head mode even bytes already read must stay, because rewind_head may go back to them.
    if (pos_ != end_ || head_mode_)
        return;
    if (share_)
        share_->release();
    small_.reset();
    data_ = nullptr;
    pos_ = end_ = 0;
    capacity_ = initial_capacity_;
}

std::expected<std::size_t, IoError> BufferedStream::fill_if_empty() {
    if (pos_ != end_)
        return end_ - pos_;
    return fill();
}

std::expected<std::size_t, IoError> BufferedStream::read(std::span<char> buffer) {
    if (pos_ == end_) {
        // A buffer at least as large as the block is filled directly, saving a copy. This happens
        // only when nothing is buffered: with 300 bytes unread, a large read returns those 300
        // first and the next one goes to the stream.
        if (buffer.size() >= capacity_) {
            pos_ = end_ = 0;
            return inner_.read(buffer);
        }
        auto n = fill();
        if (!n)
            return n;
    }
    std::size_t n = std::min(end_ - pos_, buffer.size());
    if (n > 0)
        std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    return n;
}

// Appends one line, with its newline, and returns its length; 0 means the end of the stream, and a
// last line may lack the newline. A line too long or not UTF-8 is taken out of `line` again,
// though bytes consumed stay consumed. When fill fails, the part read so far stays in `line`.
std::expected<std::size_t, IoError> BufferedStream::read_line(std::string& line, std::size_t limit) {
    const std::size_t start = line.size();
    for (;;) {
        if (pos_ == end_) {
            auto n = fill();
            if (!n) {
                if (n.error().kind == IoError::Kind::Os && n.error().code == EINTR)
                    continue;
                return std::unexpected(n.error());
            }
            if (*n == 0)
                break;
        }
        const char* begin = data_ + pos_;
        std::size_t avail = end_ - pos_;
        const void* lf = std::memchr(begin, '\n', avail);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
        // Checked before appending: with a limit of 10 and 6 bytes taken, 5 more would make 11, so
        // the line is refused and those 5 stay unread.
        if (line.size() - start + take > limit) {
            line.resize(start);
            return std::unexpected(IoError::of(IoError::Kind::LineTooLong));
        }
        line.append(begin, take);
        pos_ += take;
        if (lf)
            break;
    }
    // The whole line is checked at once, because a multi-byte character may be split between two
    // fills.
    if (!text::is_valid_utf8(std::string_view(line).substr(start))) {
        line.resize(start);
        return std::unexpected(IoError::of(IoError::Kind::InvalidUtf8));
    }
    return line.size() - start;
}

// The view points into the block or into `scratch`, so it must be used before the next fill or
// change of either. An empty view means the end of the stream, as a line has at least its newline.
std::expected<std::string_view, IoError> BufferedStream::read_line_view(std::string& scratch, std::size_t limit) {
    // The common case, a line that arrived whole, is read in place: no copy.
    if (pos_ != end_) {
        const char* begin = data_ + pos_;
        const std::size_t avail = end_ - pos_;
        // The search stops at the limit, so a newline as the last allowed byte still counts, as in
        // read_line. Without one, read_line takes over and gathers the rest or refuses the length.
        if (const void* lf = std::memchr(begin, '\n', std::min(avail, limit))) {
            const std::string_view line(begin, static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1);
            pos_ += line.size();
            if (!text::is_valid_utf8(line))
                return std::unexpected(IoError::of(IoError::Kind::InvalidUtf8));
            return line;
        }
    }
    scratch.clear();
    auto n = read_line(scratch, limit);
    if (!n)
        return std::unexpected(n.error());
    return std::string_view(scratch);
}

} // namespace brenvale::http
