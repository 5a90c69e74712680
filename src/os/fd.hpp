// File descriptors with one owner.
//
// A UniqueFd owns one descriptor and closes it when it is destroyed, reset or
// assigned over, so no path through the code (an early return, an error)
// leaks a descriptor or closes one twice. Moving hands the descriptor on and
// leaves the source empty (-1). write_all writes a whole buffer to one.
#pragma once

#include <expected>
#include <string_view>

namespace brenvale::os {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller owns it now.
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the owned descriptor, if any, and owns `fd` instead.
    void reset(int fd = -1);
    // Closes the owned descriptor now and reports close's failure (the errno,
    // for example EIO when written data could not be stored). The descriptor
    // is released either way; closing an empty UniqueFd succeeds.
    [[nodiscard]] std::expected<void, int> close();

private:
    int fd_ = -1;
};

// Writes every byte of `bytes` to `fd`, retrying short and interrupted
// writes. Fails with the errno of the write that failed (what came before it
// stays written).
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

} // namespace brenvale::os
