// The poller: where connections wait without holding a worker.
//
// Every waiting connection is registered, one-shot, in one epoll set shared
// by the workers (leader/followers): each worker of the pool runs a loop that
// waits in epoll_wait itself, takes one ready connection, advances it (reads
// and answers what it can, see connection.hpp) and parks it again by
// re-arming its registration. A ready connection is so served by the thread
// the kernel woke for it, with no hand-over between threads.
//
// At most as many serving loops as the process has CPUs take part at once:
// more threads than CPUs only take turns at the CPUs, and a connection whose
// thread waits for its turn waits a scheduler slice (milliseconds). The other
// loops wait as spares. When a loop stays in one connection for more than
// 10 ms (a handler that sleeps, streams or writes to a slow client), a spare
// takes its place, and the loop becomes a spare when it is done; so `-n`
// still bounds the requests in service, and a blocked handler costs its own
// thread only.
//
// The thread that calls run accepts connections and keeps the deadlines: a
// heap of the parked connections' deadlines, and the listener, in an epoll
// set of its own. A deadline that passes closes its connection there.
//
// Accepting stops for a moment when the process runs out of descriptors
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) and starts again 100 ms later; the
// connections already open are served meanwhile.
//
// So a connection costs its descriptor and one small record while it waits,
// and the workers bound the requests in service, not the connections.
//
// SIGTERM and SIGINT (blocked in every thread by Server::create, read here
// from a signalfd) stop the server gracefully: the listener closes at once,
// connections that wait for a request close at once, requests in service run
// to their end (their responses say "Connection: close") for at most the
// configured shutdown timeout. A second signal during that time ends the
// process at once with 128 + the signal's number.
#pragma once

#include "http/stream.hpp"
#include "os/fd.hpp"
#include "engine/connection.hpp"
#include "engine/detail/deadline_heap.hpp"
#include "engine/settings.hpp"
#include "workers/pool.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvale::engine {

class Poller {
public:
    // Sets up the two epoll sets over `listener` (made non-blocking here),
    // and a signalfd for SIGTERM and SIGINT. Fails with the system's error
    // text.
    [[nodiscard]] static std::expected<std::unique_ptr<Poller>, std::string>
    create(os::UniqueFd listener, workers::WorkerPool& pool, std::shared_ptr<const Dispatch> dispatch,
           const Settings& settings, ConnectionLimits limits);

    enum class Ending : std::uint8_t {
        Drained,  // stopped by a signal; every connection finished in time
        TimedOut, // stopped by a signal; requests still in service at the timeout
        Failed,   // an epoll set failed
    };
    // Starts one serving loop per worker of the pool, then accepts and keeps
    // the deadlines on the calling thread until a stop. Every serving loop
    // has ended when it returns, except after TimedOut (the loops still
    // serving then end with the process).
    Ending run();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    // Closes every connection still open. No serving loop may be running.
    ~Poller();

    // One connection's slot. Slots are reused, never freed while the poller
    // lives, so an event that arrives late for a closed connection finds a
    // slot whose generation no longer matches, never freed memory.
    struct Record {
        std::optional<Connection> connection;
        std::uint32_t index = 0;
        std::uint32_t generation = 0;
        // The parking state, guarded by the poller's mutex.
        bool parked = false;
        bool ready = false; // an event arrived while a worker was parking it
        Clock::time_point deadline;
        std::size_t heap_index = detail::kNotInHeap;
    };

private:
    Poller(os::UniqueFd connections, os::UniqueFd control, os::UniqueFd wake, os::UniqueFd stop,
           os::UniqueFd signals, os::UniqueFd listener, workers::WorkerPool& pool, std::shared_ptr<const Dispatch> dispatch,
           const Settings& settings, ConnectionLimits limits);

    // A worker's loop: waits for a ready connection and serves it.
    void serve_ready(std::size_t loop);
    // Waits until this loop may take part (a free place among the active
    // loops); false once the loops stop.
    bool enter_active();
    void free_active_places(std::size_t count);
    // Gives the place of every loop blocked in one connection to a spare.
    void promote_spares(Clock::time_point now);
    // Advances a connection that this thread owns, then parks or frees it.
    void serve(Record* record);
    void accept_ready(Clock::time_point now);
    void expire_due(Clock::time_point now);
    // The epoll_wait timeout in ms until the earliest deadline.
    int next_timeout(Clock::time_point now);
    void pause_accepting(Clock::time_point now);
    void resume_accepting();
    // Takes a socket out of the shared epoll set (a Connection's close hook).
    static void forget(void* poller, int fd);
    // Gives the slot back (the caller owns it and has closed its connection).
    void release(Record* record);
    void stop_serving();
    // The first stop signal: closes the listener and the waiting connections.
    void begin_drain(Clock::time_point now);

    os::UniqueFd connections_; // epoll set of the waiting connections, shared by the workers
    os::UniqueFd control_;     // epoll set of the listener and wake_, for the accepting thread
    os::UniqueFd wake_;        // eventfd: a connection parked with an earlier deadline
    os::UniqueFd stop_;        // eventfd in connections_: ends the serving loops
    os::UniqueFd signals_;     // signalfd of SIGTERM and SIGINT, in control_
    os::UniqueFd listener_;
    workers::WorkerPool& pool_;
    std::shared_ptr<const Dispatch> dispatch_;
    std::chrono::nanoseconds keep_alive_timeout_;
    std::uint16_t keep_alive_requests_;
    ConnectionLimits limits_;
    // Shared by every connection's head buffer; outlives the slots.
    http::HeadMemory head_memory_;
    bool accept_paused_ = false;
    Clock::time_point accept_resume_;
    std::chrono::nanoseconds shutdown_timeout_;
    // Set once a stop signal came: connections close after the request in
    // service, and parking one to wait for a request closes it instead.
    std::atomic<bool> stopping_ = false;
    Clock::time_point drain_deadline_ = Clock::time_point::max();

    // Guards the slots, the free list, every record's parking state, the
    // heap, planned_wake_ and the count of running loops.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Record>> slots_;
    std::vector<std::uint32_t> free_;
    detail::DeadlineHeap<Record> heap_;
    Clock::time_point planned_wake_ = Clock::time_point::max();
    std::size_t loops_running_ = 0;

    // The active loops: at most active_limit_ hold a place at once.
    struct LoopState {
        std::atomic<std::int64_t> serving_since{0}; // steady-clock ns, 0 while not serving
        std::atomic<bool> demoted{false};           // its place went to a spare
    };
    std::size_t active_limit_ = 1;
    bool has_spares_ = false;
    std::unique_ptr<LoopState[]> loop_states_;
    std::atomic<std::size_t> serving_ = 0;  // loops inside serve()
    std::atomic<bool> monitoring_ = false; // the accepting thread looks for blocked loops
    std::mutex gate_mutex_;                 // guards free_places_ and loops_stop_
    std::condition_variable gate_;
    std::size_t free_places_ = 0;
    bool loops_stop_ = false;
    std::size_t live_ = 0; // slots holding a connection
    std::condition_variable loops_ended_;
};

} // namespace brenvale::engine
