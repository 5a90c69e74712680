// The monotonic clock at the kernel tick's resolution.
//
// coarse_now() is std::chrono::steady_clock's time (CLOCK_MONOTONIC, the
// same epoch) as of the last tick, a few milliseconds behind at most: the
// kernel keeps it in memory, so a read costs a few nanoseconds against the
// precise clock's tens, which pays off where a request reads the clock only
// to set or check a deadline of seconds. It never runs ahead of now(), so a
// deadline set from it passes at most one tick early, and one checked
// against it at most one tick late.
#pragma once

#include <chrono>
#include <ctime>

namespace brenvale::os {

[[nodiscard]] inline std::chrono::steady_clock::time_point coarse_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                        std::chrono::nanoseconds(now.tv_nsec)));
}

} // namespace brenvale::os
