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

} // namespace brenvale::os
