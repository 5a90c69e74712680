// A fixed pool of worker threads that runs submitted jobs in submission order.
//
// WorkerPool::create starts `n_workers` threads that share one first-in
// first-out job queue. WorkerPool::execute hands a job to the queue; the next
// idle worker takes it (jobs are taken strictly in the order they were
// submitted), runs it to completion, destroys it and takes the next one. The
// pool knows nothing of what a job does; it never grows or shrinks.
//
// Two independent admission limits make execute wait instead of rejecting or
// dropping anything:
//   - `max_jobs`: execute waits while that many submitted jobs have not
//     finished running (queued plus running; a job counts until it has run
//     and been destroyed);
//   - `incoming_buf_size`: the queue holds at most that many jobs not yet
//     taken by a worker; 0 makes every submission a hand-over that completes
//     only when a worker takes the job. Absent, the queue is unbounded.
//
// A job that throws does not end its worker: the worker reports the failure
// through the pool's failure handler, frees the job's place under `max_jobs`
// and takes the next job.
//
// Destroying the pool closes the queue, lets the workers run every job still
// queued, and joins the worker threads in start order. Jobs that no worker
// can run (a pool of 0 workers) are destroyed unrun.
//
// No exception leaves this library: creation and submission report failures
// as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace brenvale::workers {

// One unit of work: a move-only callable run once, with no arguments, on a
// worker thread, and destroyed on that thread right after it has run.
using Job = std::move_only_function<void()>;

// Receives one line of text (no prefix, no line feed) for each job that ended
// with an exception, e.g. "worker job failed: std::bad_alloc". It is called
// on worker threads, possibly on several at once, so it must be safe to call
// concurrently; an exception it throws is dropped.
using FailureHandler = std::function<void(std::string_view message)>;

// The settings the pool is built from.
struct PoolConfig {
    // Worker threads started at creation. 0 is allowed: jobs then queue up
    // and never run.
    std::uint16_t n_workers = 16;
    // When present, execute waits while this many submitted jobs have not
    // finished running (0 admits nothing: execute waits forever).
    std::optional<std::uint16_t> max_jobs;
    // When present, the capacity of the job queue (0 = hand-over); when
    // absent, the queue is unbounded.
    std::optional<std::uint16_t> incoming_buf_size;
};

namespace detail {
struct PoolState;
}

class WorkerPool {
public:
    // Starts config.n_workers threads, all of them before returning.
    // on_job_failure is called for each job that throws; when empty, each such
    // failure is written as one line "ERROR: {message}" to standard error.
    // Fails with the system's error code when a thread cannot be started
    // (e.g. std::errc::resource_unavailable_try_again) or memory runs out
    // (std::errc::not_enough_memory); the threads already started are then
    // stopped and joined, and nothing is left running.
    [[nodiscard]] static std::expected<WorkerPool, std::error_code> create(const PoolConfig& config,
                                                                           FailureHandler on_job_failure = {}) noexcept;

    // Queues `job`. Waits while `max_jobs` jobs have not finished running, and
    // then while the bounded queue is full (with capacity 0: until a worker
    // takes the job). Returns once the job is in the queue or in a worker's
    // hands. Safe to call from several threads at once.
    // Fails, destroying the job unrun, with std::errc::invalid_argument for an
    // empty job, std::errc::not_enough_memory when the unbounded queue cannot
    // grow, and std::errc::broken_pipe on a moved-from pool.
    [[nodiscard]] std::expected<void, std::error_code> execute(Job job) noexcept;

    // Number of worker threads; fixed at creation.
    [[nodiscard]] std::size_t size() const noexcept { return workers_.size(); }

    WorkerPool(WorkerPool&& other) noexcept;
    // Shuts this pool down (as the destructor does), then takes over `other`.
    WorkerPool& operator=(WorkerPool&& other) noexcept;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Closes the queue, waits until every queued job has run and joins the
    // workers in start order. Must not be called from one of its own jobs.
    ~WorkerPool();

private:
    WorkerPool(std::unique_ptr<detail::PoolState> state, std::vector<std::jthread> workers) noexcept;
    void shut_down() noexcept;

    // Heap-allocated so that workers keep a stable address while the pool
    // object itself moves; outlives every worker, which is joined first.
    std::unique_ptr<detail::PoolState> state_;
    std::vector<std::jthread> workers_;
};

} // namespace brenvale::workers
