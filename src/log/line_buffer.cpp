#include "log/line_buffer.hpp"

#include "os/fd.hpp"

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>

namespace brenvale::log {

bool is_pipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

namespace {

// Writes of up to PIPE_BUF bytes reach a pipe whole, whoever else writes; a
// longer one may be taken in parts, and another writer's bytes may land
// between them. So the threads of this process write pieces of up to PIPE_BUF
// bytes side by side (shared), and a line longer than that alone
// (exclusive). Taken once per write, never per line.
std::shared_mutex& pipe_writes() {
    static std::shared_mutex writes;
    return writes;
}

} // namespace

void write_lines(int fd, std::string_view bytes, bool pipe) {
    if (!pipe) {
        (void)os::write_all(fd, bytes);
        return;
    }
    while (!bytes.empty()) {
        const std::size_t take = pipe_piece(bytes);
        bool written;
        if (take > PIPE_BUF) {
            std::unique_lock alone(pipe_writes());
            written = os::write_all(fd, bytes.substr(0, take)).has_value();
        } else {
            std::shared_lock beside(pipe_writes());
            written = os::write_all(fd, bytes.substr(0, take)).has_value();
        }
        if (!written)
            return;
        bytes.remove_prefix(take);
    }
}

std::size_t pipe_piece(std::string_view bytes) {
    if (bytes.size() <= PIPE_BUF)
        return bytes.size();
    std::size_t end = bytes.rfind('\n', PIPE_BUF - 1);
    if (end == std::string_view::npos)
        end = bytes.find('\n'); // a line longer than PIPE_BUF goes alone
    return end == std::string_view::npos ? bytes.size() : end + 1;
}

void LineBuffer::append(int fd, std::string_view line) {
    std::scoped_lock lock(lines_);
    Destination* to = nullptr;
    for (Destination& d : gathered_)
        if (d.fd == fd) {
            to = &d;
            break;
        }
    if (!to) {
        to = &gathered_.emplace_back();
        to->fd = fd;
        to->pipe = is_pipe(fd);
    }
    to->bytes.append(line);
    pending_.store(pending_.load(std::memory_order_relaxed) + line.size(), std::memory_order_relaxed);
}

bool LineBuffer::flush(bool wait) {
    std::unique_lock writer(writer_, std::defer_lock);
    if (wait)
        writer.lock();
    else if (!writer.try_lock())
        return false;
    {
        std::scoped_lock lock(lines_);
        bool any = false;
        for (const Destination& d : gathered_)
            any = any || !d.bytes.empty();
        if (!any)
            return true;
        // Swap the gathered bytes with the writer's emptied storage, so that
        // neither side allocates once both have grown to a batch's size.
        writing_.resize(gathered_.size());
        for (std::size_t i = 0; i < gathered_.size(); ++i) {
            writing_[i].fd = gathered_[i].fd;
            writing_[i].pipe = gathered_[i].pipe;
            writing_[i].bytes.swap(gathered_[i].bytes);
        }
        pending_.store(0, std::memory_order_relaxed);
    }
    for (Destination& d : writing_) {
        write_lines(d.fd, d.bytes, d.pipe);
        d.bytes.clear();
    }
    return true;
}

std::size_t LineBuffer::pending() const {
    return pending_.load(std::memory_order_relaxed);
}

} // namespace brenvale::log
