// How long a loop polls its epoll set before it sleeps in epoll_wait.
//
// A loop whose clients answer within microseconds (a client on the same
// machine, a pipelining or keep-alive load) finds its set empty for a moment
// between their requests. Sleeping there costs two context switches and, on
// the client's side, a cross-CPU wake-up, which together cost more than the
// request; polling for the moment costs less. A loop whose clients take their
// time must not burn a CPU waiting for them. So the budget adapts to the
// waits the loop sees, as a hypervisor's halt polling does:
// - a wait that the polling covered leaves the budget as it is;
// - a wait longer than the budget but within kMax grows it (from nothing to
//   kStart, then twice as long, up to kMax): polling that long would have
//   caught it;
// - a longer wait halves it, and a budget below kStart goes to nothing.
// An idle loop therefore does not poll at all, and a loop never polls longer
// than kMax before it sleeps. The bound covers the pause of a busy client
// that serves hundreds of connections from one thread: its pass over the
// answers it got takes tens of microseconds, often over a hundred, and a
// loop that slept through each pass paid a context switch every few dozen
// requests.
#pragma once

#include <algorithm>
#include <chrono>

namespace brenvale::engine::detail {

class PollBudget {
public:
    static constexpr std::chrono::nanoseconds kStart = std::chrono::microseconds(8);
    static constexpr std::chrono::nanoseconds kMax = std::chrono::microseconds(128);

    // How long to poll before the next sleep.
    [[nodiscard]] std::chrono::nanoseconds budget() const { return budget_; }

    // One wait of the loop, from the moment it found nothing to do to the
    // event that ended it (polled or slept).
    void record(std::chrono::nanoseconds waited) {
        if (waited <= budget_)
            return;
        if (waited <= kMax) {
            budget_ = budget_ == std::chrono::nanoseconds::zero() ? kStart : std::min(kMax, budget_ * 2);
            return;
        }
        budget_ /= 2;
        if (budget_ < kStart)
            budget_ = std::chrono::nanoseconds::zero();
    }

private:
    std::chrono::nanoseconds budget_{0};
};

} // namespace brenvale::engine::detail
