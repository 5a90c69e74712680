/*
 * Exercises the worker pool from outside through create, execute, move and destruction, using jobs
 * that a test can hold still and release on demand. Jobs stop at a mutex-guarded gate, which also
 * counts arrivals, while calls that may block run on a background thread whose completion flag the
 * test polls. Blocking is therefore observed as a flag that stays false for a short interval, and
 * progress as a condition that comes true before a long deadline. Where submitters wait behind
 * held jobs, scope exit has to open the gate first, then join the submitters, then destroy the
 * pool, so declaration order in the tests matters.
 */
#include "workers/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

namespace brenvale::workers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous enough for a loaded two-core machine under ThreadSanitizer.
constexpr auto kDeadline = 60s;
// How long something must stay blocked to count as blocked.
constexpr auto kStillBlocked = 100ms;

// Polls until `done` holds; false if the deadline passes first.
template <class Pred> bool eventually(Pred done) {
    // The predicate runs at least once, and the deadline is looked at only after it has failed. It
    // runs on the calling thread while workers change the state, so it must read atomics or take a
    // lock.
    const auto end = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// True if `happened` stays false for the short blocked-check interval.
template <class Pred> bool stays_false(Pred happened) {
    // A passing check costs the whole interval. A slow machine can make it miss a violation that
    // comes late, but cannot turn correct blocking into a failure.
    const auto end = Clock::now() + kStillBlocked;
    while (Clock::now() < end) {
        if (happened()) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Looks once more, because the last sleep may have run past the end of the interval while the
    // condition became true.
    return !happened();
}

// Jobs that call pass() stop there until the test lets them through, one
// permit at a time or all at once. Counts who arrived.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        // Counted before waiting and never taken back, so the count includes jobs that have
        // already gone through. With 16 jobs held, releasing one lets a 17th arrive and the count
        // becomes 17, not 16.
        ++arrived_;
        // The deadline only keeps a failed test from hanging.
        changed_.wait_for(lock, kDeadline, [&] { return open_ || permits_ > 0; });
        // The wait can also end by timeout with no permit available, so the count is tested again
        // to keep it from going below zero. Once the gate is open, passing uses up no permit.
        if (!open_ && permits_ > 0) {
            --permits_;
        }
    }
    void release(int n) {
        {
            std::scoped_lock lock(mutex_);
            permits_ += n;
        }
        // Wakes all waiters, since one call may grant several permits; those that find none left
        // go back to waiting. A permit granted before anyone waits is kept for the next arrival.
        changed_.notify_all();
    }
    void open() {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] int arrived() {
        std::scoped_lock lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int permits_ = 0;
    bool open_ = false;
};

// Opens the gate when the scope ends, so that an early test failure never
// leaves jobs or submitters stuck behind it.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// Runs `body` on its own thread and tells whether it has returned.
class Background {
public:
    // The thread captures this, so the object must stay at one address. The atomic member makes it
    // immovable, which is why tests build it in place inside a deque or an optional.
    explicit Background(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              // Set only after the body has returned, so a test that sees true also sees what the
              // body wrote.
              returned_ = true;
          }) {}
    [[nodiscard]] bool returned() const { return returned_.load(); }

private:
    // Must be declared before the thread: it is then initialized before the thread can set it, and
    // destroyed only after the thread's destructor has joined.
    std::atomic<bool> returned_{false};
    std::jthread thread_;
};

// The queue capacity comes before max_jobs here, the reverse of their order in PoolConfig.
// config_of(1, std::nullopt, 1) thus means one worker, an unbounded queue and max_jobs 1.
PoolConfig config_of(std::uint16_t n_workers, std::optional<std::uint16_t> incoming_buf_size = std::nullopt,
                     std::optional<std::uint16_t> max_jobs = std::nullopt) {
    PoolConfig config;
    config.n_workers = n_workers;
    config.incoming_buf_size = incoming_buf_size;
    config.max_jobs = max_jobs;
    return config;
}

TEST(WorkerPool, DefaultsNeverBlockAndRunSixteenJobsAtOnce) {
    Gate gate;
    auto pool = WorkerPool::create(PoolConfig{});
    ASSERT_TRUE(pool) << pool.error().message();
    EXPECT_EQ(pool->size(), 16u);
    OpenOnExit open{gate};

    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<int> accepted{0};
    // Submission runs on its own thread so that an execute that blocks shows up as a failed wait
    // instead of stopping the test itself.
    Background submitter([&] {
        for (int i = 0; i < 17; ++i) {
            auto done = pool->execute([&] {
                const int now = ++running;
                int seen = most_running.load();
                // Raises the high-water mark without a lock. A failed exchange reloads seen, so if
                // now is 5 and another job has just stored 7, the loop ends and 7 stays.
                while (seen < now && !most_running.compare_exchange_weak(seen, now)) {
                }
                gate.pass();
                --running;
            });
            accepted += done.has_value() ? 1 : 0;
        }
    });
    ASSERT_TRUE(eventually([&] { return submitter.returned(); })) << "execute blocked with the default limits";
    EXPECT_EQ(accepted.load(), 17);
    ASSERT_TRUE(eventually([&] { return gate.arrived() == 16; }));
    EXPECT_TRUE(stays_false([&] { return gate.arrived() > 16; })) << "a 17th job started while 16 were running";
    EXPECT_EQ(most_running.load(), 16);

    // The released job lowers running before it returns, and only then can its worker take the
    // 17th job, so the peak must still be 16 afterwards.
    gate.release(1);
    EXPECT_TRUE(eventually([&] { return gate.arrived() == 17; })) << "the 17th job never started";
    EXPECT_EQ(most_running.load(), 16);
}

TEST(WorkerPool, AdmissionLimitsBlockTheNextSubmissionUntilAJobMakesRoom) {
    struct Case {
        const char* name;
        std::uint16_t n_workers;
        std::optional<std::uint16_t> incoming_buf_size;
        std::optional<std::uint16_t> max_jobs;
        int admitted; // submissions of blocking jobs that return before one blocks
    };
    // Without max_jobs, the admitted count is the number of workers plus the queue capacity: one
    // busy worker and 4 slots admit 5. max_jobs caps that sum, so 2 workers with 4 slots and
    // max_jobs 1 admit 1, while one worker with hand-over admits 1 even though max_jobs is 3.
    const Case cases[] = {
        {"hand-over, both workers busy", 2, 0, std::nullopt, 2},
        {"capacity 4, one busy worker", 1, 4, std::nullopt, 5},
        {"capacity 1, two busy workers", 2, 1, std::nullopt, 3},
        {"max_jobs 2, idle workers to spare", 4, std::nullopt, 2, 2},
        {"max_jobs 2, one running and one queued", 1, std::nullopt, 2, 2},
        {"max_jobs 1 below the queue capacity", 2, 4, 1, 1},
        {"hand-over below max_jobs", 1, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        auto pool = WorkerPool::create(config_of(c.n_workers, c.incoming_buf_size, c.max_jobs));
        ASSERT_TRUE(pool) << pool.error().message();
        std::deque<Background> submitters;
        // Declared after the submitters so that it is destroyed before them: the gate opens,
        // blocked submissions can finish, and only then are their threads joined and the pool
        // destroyed.
        OpenOnExit open{gate};
        const auto blocking_job = [&] { gate.pass(); };

        std::atomic<int> accepted{0};
        submitters.emplace_back([&] {
            for (int i = 0; i < c.admitted; ++i) {
                accepted += pool->execute(blocking_job).has_value() ? 1 : 0;
            }
        });
        ASSERT_TRUE(eventually([&] { return submitters.back().returned(); }))
            << "one of the first " << c.admitted << " submissions blocked";
        EXPECT_EQ(accepted.load(), c.admitted);
        // Only jobs that have a worker reach the gate: 5 admitted jobs on one worker give 1
        // arrival, and 2 admitted jobs on 4 workers give 2.
        const int busy = std::min<int>(c.n_workers, c.admitted);
        ASSERT_TRUE(eventually([&] { return gate.arrived() == busy; }));

        std::atomic<bool> next_accepted{false};
        submitters.emplace_back([&] { next_accepted = pool->execute(blocking_job).has_value(); });
        // The reference stays valid because a deque does not relocate its elements when it grows
        // at the end.
        const Background& next = submitters.back();
        EXPECT_TRUE(stays_false([&] { return next.returned(); }))
            << "submission " << c.admitted + 1 << " returned while the limit was reached";

        // One permit lets exactly one held job finish. Its worker then takes a queued job and
        // frees a slot, or takes the waiting job directly in the hand-over cases; under max_jobs
        // the finished job's place is what becomes free.
        gate.release(1);
        EXPECT_TRUE(eventually([&] { return next.returned(); }))
            << "submission " << c.admitted + 1 << " still blocked after a job finished";
        EXPECT_TRUE(next_accepted.load());
    }
}

// Calls its function when the job owning it is destroyed; a moved-from probe
// stays silent.
class DestructionProbe {
public:
    explicit DestructionProbe(std::function<void()> on_destroy) : on_destroy_(std::move(on_destroy)) {}
    // Clears the source explicitly, because a moved-from std::function is otherwise left in an
    // unspecified state and might still call. As the job is moved through the pool, only its final
    // holder reports destruction.
    DestructionProbe(DestructionProbe&& other) noexcept : on_destroy_(std::exchange(other.on_destroy_, nullptr)) {}
    DestructionProbe& operator=(DestructionProbe&&) = delete;
    ~DestructionProbe() {
        if (on_destroy_) {
            on_destroy_();
        }
    }

private:
    std::function<void()> on_destroy_;
};

TEST(WorkerPool, JobIsDestroyedBeforeItsPlaceIsGivenBack) {
    Gate gate;
    // With max_jobs 1 the second submission depends solely on the first job's place, since the
    // queue itself is unbounded.
    auto pool = WorkerPool::create(config_of(1, std::nullopt, 1));
    ASSERT_TRUE(pool) << pool.error().message();
    std::deque<Background> submitters;
    OpenOnExit open{gate};

    std::atomic<bool> next_returned{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> admitted_during_destruction{false};
    // The destruction dawdles, watching whether the next job gets in meanwhile.
    DestructionProbe probe([&] {
        // Runs on the worker while the finished job is being destroyed. Had the place been given
        // back earlier, the second execute could return within this interval, stays_false would
        // yield false, and the flag would become true.
        admitted_during_destruction = !stays_false([&] { return next_returned.load(); });
        destroyed = true;
    });
    ASSERT_TRUE(pool->execute([&gate, probe = std::move(probe)] { gate.pass(); }));
    ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
    submitters.emplace_back([&] {
        (void)pool->execute([] {});
        next_returned = true;
    });

    gate.release(1);
    ASSERT_TRUE(eventually([&] { return next_returned.load(); }));
    EXPECT_TRUE(destroyed.load()) << "the next job was admitted before the finished one was destroyed";
    EXPECT_FALSE(admitted_during_destruction.load());
}

TEST(WorkerPool, JobsAreTakenInSubmissionOrder) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> incoming_buf_size;
    };
    const Case cases[] = {
        {"unbounded", std::nullopt},
        {"capacity 4", 4},
        {"hand-over", 0},
    };
    constexpr int kJobs = 200; // more than the queue's first allocation of slots
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::vector<int> order; // touched by the single worker only, read after it is joined
        // Held in an optional so that the test can choose the moment of destruction with reset().
        std::optional<WorkerPool> pool;
        {
            auto created = WorkerPool::create(config_of(1, c.incoming_buf_size));
            ASSERT_TRUE(created) << created.error().message();
            pool.emplace(std::move(*created));
        }
        std::deque<Background> submitters;
        OpenOnExit open{gate};

        ASSERT_TRUE(pool->execute([&] { gate.pass(); }));
        ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
        submitters.emplace_back([&] {
            for (int i = 0; i < kJobs; ++i) {
                (void)pool->execute([&order, i] { order.push_back(i); });
            }
        });
        // Only the unbounded queue can take all 200 jobs while the worker is held. With capacity 4
        // or hand-over the submitter stays blocked until the gate opens, so waiting here would run
        // into the deadline.
        if (!c.incoming_buf_size) {
            // Let the whole batch pile up behind the busy worker first.
            ASSERT_TRUE(eventually([&] { return submitters.back().returned(); }));
        }
        gate.open();
        ASSERT_TRUE(eventually([&] { return submitters.back().returned(); }));
        // The submitter has returned by now, so nothing else uses the pool. Destroying it runs the
        // jobs still queued and joins the worker, which makes order complete and readable without
        // a lock.
        pool.reset();

        std::vector<int> expected(kJobs);
        for (int i = 0; i < kJobs; ++i) {
            expected[static_cast<std::size_t>(i)] = i;
        }
        EXPECT_EQ(order, expected);
    }
}

TEST(WorkerPool, DestructionRunsEveryQueuedJobAndJoinsTheWorkers) {
    for (const std::uint16_t n_workers : {std::uint16_t{1}, std::uint16_t{3}}) {
        SCOPED_TRACE("n_workers " + std::to_string(n_workers));
        Gate gate;
        std::atomic<int> ran{0};
        std::optional<WorkerPool> pool;
        {
            auto created = WorkerPool::create(config_of(n_workers));
            ASSERT_TRUE(created) << created.error().message();
            pool.emplace(std::move(*created));
        }
        std::optional<Background> destroyer;
        OpenOnExit open{gate};

        // One held job per worker leaves no thread free, so the ten counting jobs that follow must
        // still be queued when destruction begins.
        for (int i = 0; i < n_workers; ++i) {
            ASSERT_TRUE(pool->execute([&] { gate.pass(); }));
        }
        ASSERT_TRUE(eventually([&] { return gate.arrived() == n_workers; }));
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(pool->execute([&] { ++ran; }));
        }
        EXPECT_EQ(ran.load(), 0) << "every worker is held at the gate";

        // Destruction blocks until the held jobs finish, and the gate is opened by this thread, so
        // the reset has to happen on another one.
        destroyer.emplace([&] { pool.reset(); });
        EXPECT_TRUE(stays_false([&] { return destroyer->returned(); }))
            << "destruction returned while jobs were still running";
        gate.open();
        ASSERT_TRUE(eventually([&] { return destroyer->returned(); }));
        EXPECT_EQ(ran.load(), 10);
    }
}

TEST(WorkerPool, ThrowingJobKeepsItsWorkerAndGivesBackItsPlace) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    const Case cases[] = {
        {"std::runtime_error", [] { throw std::runtime_error("disk on fire"); }, "worker job failed: disk on fire"},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, "worker job failed: std::bad_alloc"},
        {"not a std::exception", [] { throw 42; }, "worker job failed with an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::mutex mutex;
        std::vector<std::string> reported;
        // One worker and room for two jobs. Once the failed job has been
        // reported, a job held at the gate and one more fit only if the failed
        // one gave its place back; the held one runs only if the worker lives.
        auto pool = WorkerPool::create(config_of(1, std::nullopt, 2), [&](std::string_view message) {
            std::scoped_lock lock(mutex);
            reported.emplace_back(message);
        });
        ASSERT_TRUE(pool) << pool.error().message();
        std::deque<Background> submitters;
        OpenOnExit open{gate};
        // Returns a copy made under the lock, so the comparison does not race with a worker adding
        // a message.
        const auto reports = [&] {
            std::scoped_lock lock(mutex);
            return reported;
        };

        // Plain variables suffice because locks order the accesses: the worker writes failed_on
        // before the handler takes the mutex, and next_on before the gate records its arrival. The
        // test reads both only after observing those events.
        std::thread::id failed_on;
        std::thread::id next_on;
        ASSERT_TRUE(pool->execute([&] {
            failed_on = std::this_thread::get_id();
            c.fail();
        }));
        ASSERT_TRUE(eventually([&] { return !reports().empty(); })) << "the failure was not reported";
        // Comparing the whole vector also checks that the failure was reported just once.
        EXPECT_EQ(reports(), std::vector<std::string>{c.message});

        ASSERT_TRUE(pool->execute([&] {
            next_on = std::this_thread::get_id();
            gate.pass();
        }));
        submitters.emplace_back([&] { (void)pool->execute([] {}); });
        EXPECT_TRUE(eventually([&] { return submitters.back().returned(); })) << "the failed job kept its place";
        ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; })) << "no worker ran the next job";
        EXPECT_EQ(failed_on, next_on);
    }
}

TEST(WorkerPool, FailureWithoutHandlerIsOneErrorLineOnStandardError) {
    testing::internal::CaptureStderr();
    {
        auto pool = WorkerPool::create(config_of(1));
        ASSERT_TRUE(pool) << pool.error().message();
        ASSERT_TRUE(pool->execute([] { throw std::runtime_error("boom"); }));
    }
    // The inner scope has ended, so the pool has run the job and joined its worker, and the line
    // is already written when the capture is read.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: worker job failed: boom\n");
}

TEST(WorkerPool, ZeroWorkersQueueJobsThatNeverRun) {
    auto owned = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    {
        auto pool = WorkerPool::create(config_of(0));
        ASSERT_TRUE(pool) << pool.error().message();
        EXPECT_EQ(pool->size(), 0u);
        // With neither limit set, execute does not wait even though no worker will ever take a
        // job. Three captured copies plus the local pointer make the use count 4.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pool->execute([owned, &ran] { ++ran; }));
        }
        EXPECT_EQ(owned.use_count(), 4) << "the queue owns the three jobs";
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(owned.use_count(), 1) << "destruction released the unrun jobs";
}

TEST(WorkerPool, ExecuteRefusesWhatItCannotRun) {
    auto pool = WorkerPool::create(config_of(1));
    ASSERT_TRUE(pool) << pool.error().message();

    const auto empty = pool->execute(Job{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), std::errc::invalid_argument);

    // The expected still holds a value after this, namely a moved-from pool, so calling through it
    // remains valid and reaches the broken_pipe case.
    WorkerPool moved_to = std::move(*pool);
    auto owned = std::make_shared<int>(0);
    const auto moved_from = pool->execute([owned] {});
    ASSERT_FALSE(moved_from);
    EXPECT_EQ(moved_from.error(), std::errc::broken_pipe);
    EXPECT_EQ(owned.use_count(), 1) << "the refused job was destroyed";
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(moved_to.size(), 1u);
}

TEST(WorkerPool, MoveAssignmentDrainsTheOldPoolAndKeepsTheNewOneRunning) {
    std::atomic<int> ran{0};
    auto target = WorkerPool::create(config_of(1));
    auto source = WorkerPool::create(config_of(2));
    ASSERT_TRUE(target && source);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(target->execute([&] { ++ran; }));
    }
    *target = std::move(*source);
    // No polling is needed: the assignment shuts the old pool down first and returns only after
    // its five jobs have run. The job submitted below runs asynchronously, so that one is waited
    // for.
    EXPECT_EQ(ran.load(), 5) << "the old pool's queued jobs ran before it was replaced";
    EXPECT_EQ(target->size(), 2u);
    ASSERT_TRUE(target->execute([&] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran.load() == 6; }));
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Being a constant rather than a preprocessor condition around the test, it keeps the test
// compiled in sanitized builds, where it reports a skip.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Threads of this process, counted from /proc.
int thread_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            // The directory has one entry per thread, named by its id, so only "." and ".." begin
            // with a dot. If it cannot be opened the result is 0, which the caller's comparison
            // with 1 treats as a failure.
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// Runs in a child process: limits the address space so that only two thread
// stacks and a half fit, then creates a pool of 16. Some workers start, then
// starting one fails. Returns the child's exit status, 0 when creation failed
// cleanly.
int create_with_room_for_few_threads(rlim_t stack_size) {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The first number in statm is the process's total address space in pages. Zero stands for
        // a failed read and leads to exit status 3 before a limit is set.
        if (std::fscanf(statm, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    // Multiplying before dividing keeps the half: with 8 MiB stacks the allowance is 20 MiB above
    // current use, enough for two stacks (16 MiB) but not three (24 MiB).
    const rlimit limit{static_cast<rlim_t>(pages) * 4096 + stack_size * 5 / 2, RLIM_INFINITY};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fputs("could not limit the address space\n", stderr);
        return 3;
    }
    auto pool = WorkerPool::create(config_of(16));
    if (pool) {
        std::fputs("creation succeeded\n", stderr);
        return 1;
    }
    // Only the child's main thread may remain, which shows that the workers started before the
    // failure were joined.
    if (thread_count() != 1) {
        std::fputs("threads left running\n", stderr);
        return 2;
    }
    return 0;
}

TEST(WorkerPoolDeathTest, ThreadStartFailureIsAValueAndLeavesNoThreadRunning) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizer runtimes need address space of their own";
    }
    rlimit stack{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
    // New threads take their default stack size from this soft limit. An infinite value gives no
    // size to compute the allowance from.
    if (stack.rlim_cur == RLIM_INFINITY) {
        GTEST_SKIP() << "thread stack size is not bounded";
    }
    // In this style the child runs the test binary afresh, so it does not inherit a forked copy of
    // a multithreaded process, and the address-space limit stays confined to it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit turns the returned code into the exit status without running static destructors or
    // exit handlers under the tight memory limit.
    EXPECT_EXIT(std::_Exit(create_with_room_for_few_threads(stack.rlim_cur)), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace brenvale::workers
