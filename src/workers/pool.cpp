#include "workers/pool.hpp"

#include "workers/detail/job_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

namespace brenvale::workers {

namespace detail {

// The number of jobs submitted and not yet finished running, kept only while
// the pool has a `max_jobs` limit. Only execute waits on it.
class PendingCounter {
public:
    // Waits until fewer than `limit` jobs are pending, then counts one more.
    void admit(std::uint16_t limit) {
        std::unique_lock lock(mutex_);
        job_finished_.wait(lock, [&] { return count_ < limit; });
        ++count_;
    }

    // One pending job has finished running (or was never queued).
    void finish() {
        {
            std::scoped_lock lock(mutex_);
            --count_;
        }
        job_finished_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable job_finished_;
    std::uint16_t count_ = 0;
};

struct PoolState {
    PoolState(const PoolConfig& config, FailureHandler handler)
        : queue(config.incoming_buf_size), max_jobs(config.max_jobs), on_job_failure(std::move(handler)) {}

    JobQueue queue;
    PendingCounter pending;
    const std::optional<std::uint16_t> max_jobs;
    const FailureHandler on_job_failure;
};

} // namespace detail

namespace {

// Builds the failure line in place: a job that failed for lack of memory
// must still be reported.
class FailureText {
public:
    explicit FailureText(std::string_view first) noexcept { append(first); }

    void append(std::string_view part) noexcept {
        const std::size_t n = std::min(part.size(), sizeof(bytes_) - size_);
        std::memcpy(bytes_ + size_, part.data(), n);
        size_ += n;
    }
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_, size_}; }

private:
    char bytes_[512];
    std::size_t size_ = 0;
};

void report_failure(const detail::PoolState& state, std::string_view message) noexcept {
    if (state.on_job_failure) {
        try {
            state.on_job_failure(message);
        } catch (...) {
            // The handler's own failure has nowhere further to go.
        }
        return;
    }
    FailureText line("ERROR: ");
    line.append(message);
    line.append("\n");
    const std::string_view text = line.view();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Runs one job; whatever it throws stays here, so the worker lives on.
void run_job(const detail::PoolState& state, Job& job) {
    try {
        job();
    } catch (const abi::__forced_unwind&) {
        // Thread cancellation unwinds through here and must not be swallowed.
        throw;
    } catch (const std::exception& e) {
        FailureText message("worker job failed: ");
        message.append(e.what());
        report_failure(state, message.view());
    } catch (...) {
        report_failure(state, "worker job failed with an exception of unknown type");
    }
}

void run_worker(detail::PoolState& state) {
    Job job;
    while (state.queue.take(job)) {
        run_job(state, job);
        // Destroyed here, on the worker, before its place is given back: what
        // the job owns (a connection, say) is released by then.
        job = nullptr;
        if (state.max_jobs) {
            state.pending.finish();
        }
    }
}

// The error code of the exception being handled.
std::error_code current_error() noexcept {
    try {
        throw;
    } catch (const std::system_error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (...) {
        return std::make_error_code(std::errc::state_not_recoverable);
    }
}

} // namespace

std::expected<WorkerPool, std::error_code> WorkerPool::create(const PoolConfig& config,
                                                              FailureHandler on_job_failure) noexcept {
    std::unique_ptr<detail::PoolState> state;
    std::vector<std::jthread> workers;
    try {
        state = std::make_unique<detail::PoolState>(config, std::move(on_job_failure));
        workers.reserve(config.n_workers);
        for (std::uint16_t i = 0; i < config.n_workers; ++i) {
            workers.emplace_back(run_worker, std::ref(*state));
        }
    } catch (...) {
        const std::error_code error = current_error();
        WorkerPool partial(std::move(state), std::move(workers));
        partial.shut_down();
        return std::unexpected(error);
    }
    return WorkerPool(std::move(state), std::move(workers));
}

WorkerPool::WorkerPool(std::unique_ptr<detail::PoolState> state, std::vector<std::jthread> workers) noexcept
    : state_(std::move(state)), workers_(std::move(workers)) {}

WorkerPool::WorkerPool(WorkerPool&& other) noexcept = default;

WorkerPool& WorkerPool::operator=(WorkerPool&& other) noexcept {
    if (this != &other) {
        shut_down();
        state_ = std::move(other.state_);
        workers_ = std::move(other.workers_);
    }
    return *this;
}

WorkerPool::~WorkerPool() {
    shut_down();
}

void WorkerPool::shut_down() noexcept {
    if (!state_) {
        return;
    }
    state_->queue.close();
    for (std::jthread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    state_.reset();
}

std::expected<void, std::error_code> WorkerPool::execute(Job job) noexcept {
    if (!job) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (!state_) {
        return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
    detail::PoolState& state = *state_;
    bool admitted = false;
    try {
        if (state.max_jobs) {
            state.pending.admit(*state.max_jobs);
            admitted = true;
        }
        state.queue.push(job);
    } catch (...) {
        const std::error_code error = current_error();
        if (admitted) {
            state.pending.finish();
        }
        return std::unexpected(error);
    }
    return {};
}

} // namespace brenvale::workers
