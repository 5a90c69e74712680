// Whether other work shares a loop's CPU, told from the loop thread's own
// run delay, and how long the loop then stays out of the shared listener.
//
// A loop whose CPU another busy task shares is kept from it for that task's
// whole slice (milliseconds) again and again; a client it accepts waits that
// long for its one answer, while a loop on a CPU of its own would answer at
// once. The kernel cannot steer new clients away from it: a loop that polls
// is never the idle waiter the kernel prefers. So the loop samples its run
// delay (the time its thread was runnable but not running) once per kWindow;
// a window with more than kContendedPercent of it spent waiting counts as
// contended. A contended loop rests from the listener for a while (the
// caller decides whether it may: clients it already has stay with it), for
// kFirstRest at first, twice as long (up to kMaxRest) each time it is
// contended again within kSoonAgain of coming back, and kFirstRest again
// once it has run kCalm uncontended. A window that began with a long sleep
// tells nothing (the thread was not runnable) and counts as not contended.
// The wake-ups of a loop that sleeps often add to its run delay too, but
// well below the threshold over a whole window.
#pragma once

#include <algorithm>
#include <chrono>

namespace brenvale::engine::detail {

class CpuContention {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWindow{10};
    static constexpr int kContendedPercent = 30;
    static constexpr std::chrono::milliseconds kFirstRest{20};
    static constexpr std::chrono::milliseconds kMaxRest{2000};
    static constexpr std::chrono::milliseconds kSoonAgain{50};
    static constexpr std::chrono::milliseconds kCalm{500};

    // True once the current window has passed (or before the first sample).
    [[nodiscard]] bool due(Clock::time_point now) const { return !started_ || now - window_start_ >= kWindow; }

    // Ends the window at `now`, with the thread's run delay so far (a
    // monotonic total); true when it was contended.
    bool sample(Clock::time_point now, std::chrono::nanoseconds run_delay) {
        const bool fresh = started_ && now - window_start_ < 4 * kWindow && run_delay >= delay_at_start_;
        const auto wall = now - window_start_;
        const auto delayed = run_delay - delay_at_start_;
        started_ = true;
        window_start_ = now;
        delay_at_start_ = run_delay;
        const bool contended = fresh && delayed.count() * 100 > wall.count() * kContendedPercent;
        if (!contended && !resting_ && now - joined_ > kCalm)
            rest_ = kFirstRest;
        return contended;
    }

    // The thread that samples changed (a spare took the loop over): its run
    // delay is another total.
    void restart() { started_ = false; }

    void begin_rest(Clock::time_point now) {
        if (came_back_ && now - joined_ < kSoonAgain)
            rest_ = std::min(rest_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRest));
        resting_ = true;
        rest_until_ = now + rest_;
    }
    void end_rest(Clock::time_point now) {
        resting_ = false;
        came_back_ = true;
        joined_ = now;
    }
    [[nodiscard]] bool resting() const { return resting_; }
    [[nodiscard]] Clock::time_point rest_until() const { return rest_until_; }
    [[nodiscard]] std::chrono::milliseconds rest() const { return rest_; }

private:
    bool started_ = false;
    bool resting_ = false;
    bool came_back_ = false;
    Clock::time_point window_start_;
    std::chrono::nanoseconds delay_at_start_{0};
    Clock::time_point joined_;
    Clock::time_point rest_until_;
    std::chrono::milliseconds rest_ = kFirstRest;
};

} // namespace brenvale::engine::detail
