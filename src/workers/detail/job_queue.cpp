/*
 * Passes jobs from push() to take() through a ring of slots, with the counters and the closed flag
 * guarded by one mutex. Submitters signal job_ready_ after adding a job; workers signal job_taken_
 * after removing one, if a submitter is waiting.
 */
#include "workers/detail/job_queue.hpp"

#include <utility>

namespace brenvale::workers::detail {

namespace {
// Room for a burst of connections before the ring first has to grow.
constexpr std::size_t kInitialSlots = 64;
} // namespace

JobQueue::JobQueue(std::optional<std::uint16_t> capacity)
    : slots_(std::make_unique<Job[]>(kInitialSlots)), slot_count_(kInitialSlots), capacity_(capacity) {}

// Called with the mutex held. The allocation comes before any change, so a throw leaves the queue
// as it was. Jobs move oldest first to slot 0 onwards, hence the new head: with 64 slots and head_
// 60, job 5 moves from slot 1 to slot 5.
void JobQueue::grow() {
    const std::size_t count = slot_count_ * 2;
    auto slots = std::make_unique<Job[]>(count);
    for (std::size_t i = 0; i < queued_; ++i) {
        slots[i] = std::move(slots_[wrap(head_ + i)]);
    }
    slots_ = std::move(slots);
    slot_count_ = count;
    head_ = 0;
}

void JobQueue::push(Job& job) {
    std::unique_lock lock(mutex_);
    if (queued_ == slot_count_) {
        grow();
    }
    slots_[wrap(head_ + queued_)] = std::move(job);
    ++queued_;
    const std::uint64_t ticket = pushed_++;
    const bool must_wait = capacity_ && taken_ + *capacity_ <= ticket;
    if (!must_wait) {
        lock.unlock();
        job_ready_.notify_one();
        return;
    }
    // Must come before the wait: with capacity 0 this thread waits for its own job to be taken,
    // which needs a worker awake.
    job_ready_.notify_one();
    ++waiting_submitters_;
    job_taken_.wait(lock, [&] { return taken_ + *capacity_ > ticket; });
    --waiting_submitters_;
}

bool JobQueue::take(Job& out) {
    std::unique_lock lock(mutex_);
    job_ready_.wait(lock, [&] { return queued_ != 0 || closed_; });
    if (queued_ == 0) {
        return false;
    }
    Job& slot = slots_[head_];
    out = std::move(slot);
    slot = nullptr;
    head_ = wrap(head_ + 1);
    --queued_;
    ++taken_;
    const bool wake_submitters = waiting_submitters_ != 0;
    lock.unlock();
    if (wake_submitters) {
        // Waiting submitters hold different tickets; each checks its own.
        job_taken_.notify_all();
    }
    return true;
}

void JobQueue::close() {
    {
        std::scoped_lock lock(mutex_);
        closed_ = true;
    }
    job_ready_.notify_all();
}

} // namespace brenvale::workers::detail
