// The server: the listening socket, the event loops and their threads, the
// stop signals.
//
//   Server::run (main thread): start-up line, stop signals (signalfd), the
//   drain's deadline, and the looks for blocked loops that no loop takes
//   (a busy loop looks at the others itself, see LoopContext::watch)
//        |
//        +-- EventLoop 0 .. L-1 (one per usable CPU, at most n_workers - 1):
//        |     own epoll set, own deadline heap, own accept, own log lines;
//        |     a connection stays on its loop for life
//        +-- n_workers threads: one runs each loop, the rest are spares
//
// Server::create binds the configured address and port, listening with the
// longest backlog the system allows (by default "::0", the IPv6 unspecified
// address, which takes IPv4 connections too), blocks SIGTERM and SIGINT (the
// one place that sets the signal mask, before any thread starts, so every
// thread inherits it), builds the loops and starts the threads. The server
// never reads from or writes to a connection itself.
//
// n_workers bounds the requests in service at once: a thread serves one
// connection at a time, and a spare takes over a loop only while one is idle.
//
// SIGTERM or SIGINT stops the server gracefully: the listener closes at once,
// connections waiting for a request close at once, requests in service run to
// their end (their responses say "Connection: close") and lingering
// connections finish their linger, for at most the shutdown timeout; then
// "Shutting down." is printed. A drain cut short by the timeout logs how many
// responses it cut, and the process ends with status 0 on the spot. A second
// signal ends the process at once with 128 + the signal's number. Once the
// drain is over, a stop signal ends the process by its default action while
// the last request lines wait to be written (standard output a pipe whose
// reader stopped reading).
#pragma once

#include "engine/connection.hpp"
#include "engine/event_loop.hpp"
#include "engine/settings.hpp"
#include "os/fd.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvale::engine {

class Server {
public:
    // Binds the listener(s), sets the signal mask, builds the loops and
    // starts the threads. Errors: "Could not bind to port {port}: {error}",
    // "Error initializing thread pool", or the system's text when an epoll
    // set or eventfd cannot be made.
    [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> create(const Settings& settings);

    // Sets what answers each request (until then every request fails and
    // its connection closes). Before run.
    void set_dispatch(Dispatch dispatch);

    // Prints "Sever listening on port {port}", then serves until a stop
    // signal and the drain after it. Returns after a drain that finished in
    // time; one cut short by the shutdown timeout ends the process instead.
    void run();

    // The port the listener is bound to (the system's choice for port 0).
    [[nodiscard]] std::uint16_t bound_port() const;
    // How many event loops serve.
    [[nodiscard]] std::size_t loop_count() const { return loops_.size(); }
    // The connections open on each loop.
    [[nodiscard]] std::vector<std::int64_t> connections_per_loop() const;
    // True when the listener is bound to a loopback address (127.0.0.0/8,
    // ::1, or an IPv4-mapped 127.0.0.0/8 address), so that only this machine
    // can connect; false for any other address, the unspecified ones
    // included.
    [[nodiscard]] bool loopback_only() const;

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops the threads (after run, the loops are done) and closes the
    // listener(s).
    ~Server();

    enum class Ending : std::uint8_t { Drained, TimedOut };

private:
    explicit Server(const Settings& settings);

    // A thread's life: runs a loop while it has one, else waits as a spare.
    void thread_main();
    // Hands `loop` to the idle thread that went idle last; false when none is
    // idle.
    bool hand_to_spare(EventLoop* loop);
    // The main thread's part until the loops end or the drain times out.
    Ending supervise();
    // Hands each loop blocked past kBlockedAfter to an idle spare; returns
    // when to look again (time_point::max() once nothing serves).
    Clock::time_point watch_blocked_loops(Clock::time_point now);
    // The watch's part in the loops' context (LoopContext::watch), from any
    // thread: arm_look schedules the first look after a loop raised the
    // monitor; look takes the look when it is due and no other thread has
    // taken it, and schedules the next; set_look_timer sets the timer that
    // wakes this thread when no loop takes a due look.
    void arm_look(Clock::time_point now);
    void look(Clock::time_point now);
    void set_look_timer();
    void begin_drain(Clock::time_point now);
    void flush_all_lines(bool wait);
    void stop_threads();

    Settings settings_;
    std::vector<os::UniqueFd> listeners_;
    os::UniqueFd signals_; // signalfd of SIGTERM and SIGINT
    os::UniqueFd wake_;       // eventfd: a loop ended
    os::UniqueFd look_timer_; // timerfd: a look for blocked loops that no loop took in time
    os::UniqueFd control_;    // epoll set of the three, for the supervisor
    std::mutex look_timer_mutex_;
    LoopContext context_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    Clock::time_point drain_deadline_ = Clock::time_point::max();

    // An idle thread, waiting for a loop to run.
    struct Spare {
        std::condition_variable wake;
        EventLoop* loop = nullptr; // guarded by spares_mutex_
    };
    // Guards the idle threads, the loops queued for threads still starting,
    // and threads_stop_.
    std::mutex spares_mutex_;
    std::vector<Spare*> idle_;
    std::deque<EventLoop*> handoffs_;
    bool threads_stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace brenvale::engine
