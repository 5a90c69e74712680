// The first-in first-out job queue between the submitting threads and the
// workers of a WorkerPool. Private to src/workers.
#pragma once

#include "workers/pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace brenvale::workers::detail {

// One mutex guards the whole queue, so the workers share a single receiving
// end: each one takes the job at the front while holding it, and jobs leave
// strictly in the order they came in.
//
// The jobs live in a ring of slots that only grows (doubling), so a steady
// stream of jobs costs no allocation in the queue itself.
//
// Capacity: every pushed job gets a ticket, its position in the sequence of
// all pushes. push() returns once fewer than `capacity` jobs before and
// including its own are still waiting to be taken, i.e. once
// ticket < taken + capacity. With capacity 0 that is exactly "this job has
// been taken"; with capacity N it is "the queue holds at most N untaken jobs",
// the surplus of concurrent submitters waiting in ticket order.
class JobQueue {
public:
    // Absent capacity: unbounded. Throws std::bad_alloc.
    explicit JobQueue(std::optional<std::uint16_t> capacity);
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Appends `job` and waits as the capacity demands. Moves from `job` only
    // once it is in the queue: when growing the ring throws std::bad_alloc,
    // `job` is left untouched. Must not be called after close().
    void push(Job& job);

    // Waits for the job at the front and moves it into `out`. Returns false,
    // leaving `out` alone, once the queue is closed and empty.
    [[nodiscard]] bool take(Job& out);

    // No job comes any more; jobs already queued are still handed out.
    void close();

private:
    void grow(); // doubles the ring; throws std::bad_alloc
    // Slot index of `i` for i < 2 * slot_count_.
    [[nodiscard]] std::size_t wrap(std::size_t i) const noexcept { return i < slot_count_ ? i : i - slot_count_; }

    std::mutex mutex_;
    std::condition_variable job_ready_; // workers wait here
    std::condition_variable job_taken_; // bounded submitters wait here
    std::unique_ptr<Job[]> slots_;
    std::size_t slot_count_ = 0;
    std::size_t head_ = 0; // slot of the oldest queued job
    std::size_t queued_ = 0;
    std::uint64_t pushed_ = 0; // tickets handed out
    std::uint64_t taken_ = 0;  // jobs handed to workers
    std::size_t waiting_submitters_ = 0;
    bool closed_ = false;
    const std::optional<std::uint16_t> capacity_;
};

} // namespace brenvale::workers::detail
