// The event loop: one epoll set, its connections and their timers.
//
// The server runs one loop per usable CPU. A loop accepts its own connections
// (from the shared listener, registered in every loop's set with
// EPOLLEXCLUSIVE so that one loop wakes for a new client, or from a listener
// of its own bound with SO_REUSEPORT), and a connection stays on the loop that
// accepted it for life. On the shared listener a loop that would hold more
// than its share of all connections (by more than two, while clients come for
// one request each) leaves the listener to the others until they have caught
// up; past 512 connections in all it
// accepts the clients already waiting all the same and hands them to the
// loop with the fewest, which serves them from then on (hand_in).
// Registrations stay armed: a connection changes its registration only when
// what it waits for changes (bytes of a request, or room for the rest of an
// answer). A wait for bytes is edge-triggered, so that a served connection is
// not polled again at the next epoll_wait; a connection whose last read
// filled its buffer, and so may have left bytes queued that no edge will
// report, is advanced again after the wake's events (recheck_). A wait for
// room is level-triggered. One epoll_wait
// takes up to kEventsPerWake events; the loop advances each ready connection
// (connection.hpp), keeps the deadlines of the waiting ones in a heap of its
// own, and after each wake writes the request-log lines it gathered in its
// LineBuffer. With nothing ready, it polls its set for a few microseconds
// before it sleeps, as long as its recent waits were that short
// (detail/poll_budget.hpp).
//
// Ownership: a loop's slots, heap and registrations belong to the thread that
// runs the loop at the time, and no lock guards them. The thread changes only
// by a takeover: when the loop stays in one connection's advance() for more
// than kBlockedAfter (a handler that sleeps, streams, writes to a slow disk or
// a stalled log pipe), the server's watch (LoopContext::watch) hands the loop
// to a spare thread (take_over), which goes on with the loop's other
// connections while the first thread finishes that one connection. The
// connection stays the loop's: the first thread hands it back (through
// `returned_`, under a mutex outside the request path) and becomes a spare
// itself.
//
// Shared between threads, each by an atomic: serving_since_ (the takeover
// handshake), the counts the supervisor reads at a drain (live_, lingering_),
// ended_; LoopContext::stopping, monitor_armed and look_due. Two mutexes that
// only a takeover contends for: fd_mutex_ (a record's `forgotten`, taken once
// per connection close) and returned_mutex_; and inbox_mutex_, taken once per
// client one loop hands another. The line buffer has its own locks
// (log/line_buffer.hpp).
//
// Stopping (LoopContext::stopping, then wake()): the loop takes the listener
// out of its set, closes the connections that wait for a request, lets
// requests in service finish (their responses say "Connection: close") and
// lingering connections finish their linger, and ends once it holds no
// connection.
#pragma once

#include "engine/connection.hpp"
#include "engine/detail/cpu_contention.hpp"
#include "engine/detail/deadline_heap.hpp"
#include "engine/detail/poll_budget.hpp"
#include "engine/settings.hpp"
#include "http/head_memory.hpp"
#include "log/line_buffer.hpp"
#include "os/fd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>

namespace brenvale::engine {

// A loop in one connection's advance() for longer than this is blocked.
inline constexpr auto kBlockedAfter = std::chrono::milliseconds(10);

// A steady-clock time as nanoseconds since its epoch, the form the loops'
// atomics hold.
[[nodiscard]] inline std::int64_t steady_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline constexpr int kEventsPerWake = 128;

class EventLoop;

// What every loop shares: set before the loops start, then read-only, except
// the atomics.
struct LoopContext {
    std::shared_ptr<const Dispatch> dispatch;
    std::chrono::nanoseconds keep_alive_timeout{0};
    std::uint16_t keep_alive_requests = 0;
    ConnectionLimits limits;
    // Set once by the first stop signal.
    std::atomic<bool> stopping{false};
    // The watch for blocked loops (Server), none when there are no spares to
    // hand a loop to. monitor_armed is true while it watches; a loop that
    // starts serving while it is false sets it and calls arm_watch, which
    // schedules a look kBlockedAfter later. look_due is when the next look
    // is due (steady-clock nanoseconds; kNoLook while none is): a loop whose
    // wake ends at or past it calls look, which takes the look unless
    // another thread took it first, and the server's own timer takes it
    // when no loop does (all asleep or blocked). So a busy server looks at
    // its loops without waking a thread for it.
    static constexpr std::int64_t kNoLook = INT64_MAX;
    std::atomic<bool> monitor_armed{false};
    std::atomic<std::int64_t> look_due{kNoLook};
    void* watch = nullptr;
    void (*arm_watch)(void* watch, Clock::time_point now) = nullptr;
    void (*look)(void* watch) = nullptr;
    // How many loops share the listener, and the connections open in all of
    // them (changed once per accept and per close).
    std::size_t loops = 1;
    std::atomic<std::int64_t> connections{0};
    // Loops registered on the shared listener, and loops resting from it
    // while other work shares their CPU (EventLoop::weigh_contention).
    std::atomic<int> listening{0};
    std::atomic<int> resting{0};
    std::vector<EventLoop*> all; // every loop, to hand new clients to the one with the fewest
    // The budget of all unfinished request heads, shared by every loop's
    // connections (thread-safe, http/head_memory.hpp).
    std::unique_ptr<http::HeadMemory> head_memory;
};

class EventLoop {
public:
    // An epoll set and a wake eventfd over `listener` (borrowed: the server
    // owns it and keeps it open longer than the loop runs). With `exclusive`,
    // the listener is registered with EPOLLEXCLUSIVE. Fails with the system's
    // error text.
    [[nodiscard]] static std::expected<std::unique_ptr<EventLoop>, std::string> create(int listener, bool exclusive,
                                                                                       LoopContext& context);

    enum class Outcome : std::uint8_t {
        Ended,      // stopped and empty: nothing left to serve
        HandedOver, // a spare took the loop over while this thread served
    };
    // Runs the loop on the calling thread until one of the outcomes. The
    // server calls it on one thread at a time.
    Outcome run();

    // From the watch: hands the loop over when it has been in one
    // connection since before `blocked_before`; true when it did. The
    // thread in that connection returns HandedOver once it is done with it;
    // the caller gives the loop to a spare, which calls run.
    [[nodiscard]] bool take_over(Clock::time_point blocked_before);
    // True while the loop serves one connection.
    [[nodiscard]] bool serving() const { return serving_since_.load() > 0; }
    // When the request in service began, or time_point::max() while the loop
    // serves none.
    [[nodiscard]] Clock::time_point serving_since() const {
        const std::int64_t since = serving_since_.load();
        return since > 0 ? Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(since)))
                         : Clock::time_point::max();
    }
    // Makes the loop look at `stopping` and at handed-back connections.
    void wake();
    // From another loop: a client it accepted past its share, for this loop
    // to serve for life (the accepting loop counted it in
    // LoopContext::connections). False when this loop has ended; the caller
    // keeps the client.
    [[nodiscard]] bool hand_in(int fd);

    [[nodiscard]] bool ended() const { return ended_.load(); }
    // Connections open, and of those the ones that only linger.
    [[nodiscard]] std::int64_t live() const { return live_.load(); }
    [[nodiscard]] std::int64_t lingering() const { return lingering_.load(); }
    [[nodiscard]] log::LineBuffer& lines() { return lines_; }

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    // Closes every connection still open. No thread may be running it.
    ~EventLoop();

    // One connection's slot. Slots are reused, never freed while the loop
    // lives, so a late event for a closed connection finds a generation that
    // no longer matches, never freed memory.
    struct Record {
        std::optional<Connection> connection;
        EventLoop* loop = nullptr;
        int fd = -1;
        bool forgotten = false; // out of the set for its close; guarded by loop->fd_mutex_
        std::uint32_t index = 0;
        std::uint32_t generation = 1;                    // 0 tags the listener and the wake eventfd
        Connection::Want armed = Connection::Want::Read; // what the registration waits for
        bool registered = false;                         // in the loop's epoll set
        bool away = false;                               // in service on a thread the loop was taken from
        bool lingering = false;                          // counted in lingering_
        Clock::time_point deadline;
        std::size_t heap_index = detail::kNotInHeap;
    };

private:
    EventLoop(os::UniqueFd epoll, os::UniqueFd wake, int listener, bool exclusive, LoopContext& context);

    void accept_ready(Clock::time_point now);
    // Advances `record`; false when the loop was taken over meanwhile (the
    // record went back through returned_).
    bool serve(Record* record);
    // Starts loading the state of the connection an event names.
    void prefetch(std::uint64_t tag) const;
    // Acts on what a connection waits for after advance().
    void settle(Record* record, const Connection::Wait& wait);
    // Serves the connection an event or a recheck names, unless it closed
    // or is in service elsewhere; false as serve().
    bool serve_tagged(std::uint64_t tag);
    void expire_due(Clock::time_point now);
    void take_returned();
    void begin_drain();
    void release(Record* record);
    // Writes the gathered request-log lines; false when the loop was taken
    // over meanwhile (a stalled pipe).
    [[nodiscard]] bool flush_lines();
    [[nodiscard]] int next_timeout(Clock::time_point now) const;
    // Waits for the next events when none are ready: polls for the budget
    // poll_ gives, then writes the gathered request lines and sleeps until
    // the next deadline. epoll_wait's result, or nothing when the loop was
    // taken over while it wrote the lines.
    [[nodiscard]] std::optional<int> wait_for_events(epoll_event* events);
    void listen(bool on);
    // Samples the thread's run delay once per window: a loop whose CPU other
    // work shares leaves the shared listener for a rest (while clients come
    // for one request each, at most half the loops at once, and never the
    // last one listening), and rejoins when the rest is over.
    void weigh_contention(Clock::time_point now);
    // True when one more connection would give this loop more than its
    // share of all connections and the slack over_share allows.
    [[nodiscard]] bool over_share() const;
    // Of the other loops, the one with the fewest connections, if it has
    // fewer than this one.
    [[nodiscard]] EventLoop* fewest_other() const;
    // Sets up a connection accepted here or handed in by another loop
    // (counted in live_ already): its record, registration and head
    // deadline.
    void admit(int fd, Clock::time_point now);
    // Admits the clients other loops handed in (or closes them at a drain).
    void take_inbox(Clock::time_point now);
    // The loop's own part of a takeover: the connection the previous thread
    // keeps leaves the set and the heap until it comes back.
    void adopt();
    // Takes a record's socket out of the set right before the connection
    // closes it.
    static void forget(void* record, int fd);
    // Notes that the loop enters a step that may block; gives the value
    // still_owned checks.
    std::int64_t mark_serving();
    // Ends that step: true while this thread still has the loop.
    [[nodiscard]] bool still_owned(std::int64_t since);

    os::UniqueFd epoll_;
    os::UniqueFd wake_;
    int listener_;
    bool exclusive_;
    LoopContext& context_;
    bool listening_ = false;
    bool draining_ = false;
    bool accept_paused_ = false;  // out of descriptors: the listener rests
    bool balance_paused_ = false; // holding more than its share of the connections
    // Whether the last connection this loop closed after answering had
    // asked more than one request: clients that stay are held to the exact
    // share (over_share).
    bool clients_stay_ = true;
    detail::CpuContention contention_;
    pthread_t sampled_by_{}; // the thread whose run delay contention_ has
    bool sampled_ = false;
    bool resting_ = false; // out of the listener while its CPU is contended
    Clock::time_point accept_resume_;

    std::vector<std::unique_ptr<Record>> slots_;
    std::vector<std::uint32_t> free_;
    // Tags of connections waiting for bytes whose last read may have left
    // some queued: advanced again after this wake's events.
    std::vector<std::uint64_t> recheck_;
    // The wake in service: its events and rechecks, and the first of each
    // not yet served, where the next thread goes on after a takeover
    // (adopt).
    epoll_event events_[kEventsPerWake];
    int event_count_ = 0;
    int event_next_ = 0;
    std::vector<std::uint64_t> rechecking_;
    std::size_t recheck_next_ = 0;
    detail::DeadlineHeap<Record> heap_;
    detail::PollBudget poll_;
    // The connection in advance() now; read by the next thread after a
    // takeover (ordered by serving_since_).
    Record* current_ = nullptr;

    // Steady-clock nanoseconds since the loop entered advance(), 0 while it
    // is not in one, kTakenOver once a spare has the loop.
    static constexpr std::int64_t kTakenOver = -1;
    std::atomic<std::int64_t> serving_since_{0};
    bool adopted_ = false; // set by take_over for the next run

    std::mutex fd_mutex_;       // orders a kept connection's close before a takeover's removal
    std::mutex returned_mutex_; // guards returned_
    struct Returned {
        Record* record;
        Connection::Wait wait;
    };
    std::vector<Returned> returned_;
    std::atomic<bool> any_returned_{false}; // set with returned_, so that a wake need not take the mutex
    // Clients handed in by other loops; the mutex also orders a hand-in
    // before the loop's end (run).
    std::mutex inbox_mutex_;
    std::vector<int> inbox_;
    std::atomic<bool> any_inbox_{false};

    std::atomic<std::int64_t> live_{0};
    std::atomic<std::int64_t> lingering_{0};
    std::atomic<bool> ended_{false};
    log::LineBuffer lines_;
};

} // namespace brenvale::engine
