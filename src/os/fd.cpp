#include "os/fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace brenvale::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_); // Linux releases the descriptor even when close reports EINTR.
    fd_ = fd;
}

std::expected<void, int> UniqueFd::close() {
    if (fd_ < 0)
        return {};
    // Never retried: Linux releases the descriptor even when close reports
    // EINTR, and a second close could hit a descriptor reused meanwhile.
    int rc = ::close(release());
    if (rc != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace brenvale::os
