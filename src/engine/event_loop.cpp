#include "engine/event_loop.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvale::engine {
namespace {

// epoll_event.data of the descriptors that are not connections (generation 0).
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakeTag = 1;

constexpr int kMaxAcceptsPerWake = 32;
constexpr std::size_t kCacheLine = 64;
// Connections in all from which a loop past its share hands new clients on
// (see accept_ready).
constexpr std::int64_t kBurstConnections = 512;
// PIPE_BUF on Linux: a pipe takes a write of up to this many bytes whole.
constexpr std::size_t kLinesBeforeWrite = 4096;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How often a loop that left the listener for holding more than its share
// looks again, when nothing else wakes it.
constexpr auto kBalanceRecheck = std::chrono::milliseconds(10);

// Between two polls of an idle loop's set (see detail/poll_budget.hpp).
constexpr auto kPollPause = std::chrono::microseconds(2);

// Tells the CPU that this thread spins, which spares the other hardware
// thread of its core and the power a tight loop would draw.
inline void relax_cpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::uint64_t tag_of(const EventLoop::Record& record) {
    return (std::uint64_t{record.generation} << 32) | record.index;
}

std::uint32_t events_for(Connection::Want want) {
    return want == Connection::Want::Write ? EPOLLOUT : EPOLLIN | EPOLLET;
}

// Adds one to an eventfd's count, which makes it readable; a full count is
// readable already, so a failed write loses nothing.
void notify_eventfd(int eventfd) {
    const std::uint64_t one = 1;
    (void)!::write(eventfd, &one, sizeof one);
}

void log_failure(const char* what, int error) {
    log::log(log::kError, std::string("ERROR: ") + what + ": " + os::os_error_text(error) + "\n");
}

} // namespace

EventLoop::EventLoop(os::UniqueFd epoll, os::UniqueFd wake, int listener, bool exclusive, LoopContext& context)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), listener_(listener), exclusive_(exclusive), context_(context) {}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create(int listener, bool exclusive,
                                                                         LoopContext& context) {
    os::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    os::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll.valid() || !wake.valid())
        return std::unexpected(os::os_error_text(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0)
        return std::unexpected(os::os_error_text(errno));
    std::unique_ptr<EventLoop> loop(new EventLoop(std::move(epoll), std::move(wake), listener, exclusive, context));
    loop->listen(true);
    if (!loop->listening_)
        return std::unexpected(os::os_error_text(errno));
    return loop;
}

EventLoop::~EventLoop() {
    // The slots' connections close with them; clients handed in and never
    // taken close here.
    for (int fd : inbox_)
        ::close(fd);
}

void EventLoop::listen(bool on) {
    if (on == listening_ || listener_ < 0)
        return;
    if (on) {
        epoll_event ev{};
        // One loop wakes for a new connection, not all of them.
        ev.events = EPOLLIN | (exclusive_ ? EPOLLEXCLUSIVE : 0u);
        ev.data.u64 = kListenerTag;
        listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_, &ev) == 0;
        if (listening_)
            context_.listening.fetch_add(1);
    } else {
        // EPOLLEXCLUSIVE registrations cannot be modified, only removed.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);
        listening_ = false;
        context_.listening.fetch_sub(1);
    }
}

namespace {

// This thread's run delay so far: the second field of its schedstat; nothing
// when the kernel offers none. Opened for each read (once per window): a
// descriptor held for every thread would take from the clients' (-n threads
// against a limit of 1,024), and it needs one only for a moment.
std::optional<std::chrono::nanoseconds> own_run_delay() {
    const os::UniqueFd file(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    char text[96];
    const ssize_t n = ::pread(file.get(), text, sizeof text, 0);
    if (n <= 0)
        return std::nullopt;
    const char* begin = text;
    const char* end = text + n;
    const char* field = std::find(begin, end, ' ');
    std::int64_t delay = 0;
    if (field == end || std::from_chars(field + 1, end, delay).ec != std::errc())
        return std::nullopt;
    return std::chrono::nanoseconds(delay);
}

} // namespace

void EventLoop::weigh_contention(Clock::time_point now) {
    // A client that stays would stay with the loops left listening for
    // life, so only clients that come for one request each are steered;
    // while clients stay, the run delay is not read at all (the first
    // window after follows a gap, and tells nothing).
    if (!contention_.due(now) || (clients_stay_ && !resting_))
        return;
    const pthread_t self = ::pthread_self();
    if (!sampled_ || !::pthread_equal(self, sampled_by_)) {
        contention_.restart();
        sampled_by_ = self;
        sampled_ = true;
    }
    const std::optional<std::chrono::nanoseconds> delay = own_run_delay();
    if (!delay)
        return;
    const bool contended = contention_.sample(now, *delay);
    if (resting_) {
        if (now < contention_.rest_until() && !draining_)
            return;
        resting_ = false;
        contention_.end_rest(now);
        context_.resting.fetch_sub(1);
        if (!accept_paused_ && !balance_paused_ && !draining_)
            listen(true);
        return;
    }
    if (!contended || clients_stay_ || !listening_ || draining_)
        return;
    // Each count is taken before the loop leaves, so that two loops
    // contended at once never both pass a bound.
    const auto half = static_cast<int>(context_.loops / 2);
    int resting = context_.resting.load();
    do {
        if (resting >= half)
            return;
    } while (!context_.resting.compare_exchange_weak(resting, resting + 1));
    int listening = context_.listening.load();
    do {
        if (listening <= 1) {
            context_.resting.fetch_sub(1);
            return;
        }
    } while (!context_.listening.compare_exchange_weak(listening, listening - 1));
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);
    listening_ = false;
    resting_ = true;
    contention_.begin_rest(now);
}

void EventLoop::wake() {
    notify_eventfd(wake_.get());
}

void EventLoop::forget(void* record, int /*fd*/) {
    auto* r = static_cast<Record*>(record);
    // The close that follows takes the socket out of the set: a connection's
    // socket is its only descriptor, and the last close of a file removes
    // its registrations, so the set never holds a number that a later accept
    // may reuse. Marked under fd_mutex_, so that a thread taking the loop
    // over removes a connection kept by the thread it left only while its
    // socket is still open (see adopt).
    {
        std::scoped_lock lock(r->loop->fd_mutex_);
        r->forgotten = true;
    }
    // The request lines go out before the client sees the connection end,
    // so that whoever watches the log and the connection sees them in that
    // order; a kept-alive connection's lines wait for the end of the wake.
    if (r->loop->lines_.pending() > 0)
        (void)r->loop->lines_.flush(false);
}

void EventLoop::release(Record* record) {
    if (record->connection) {
        if (const std::uint16_t served = record->connection->served(); served > 0)
            clients_stay_ = served > 1;
        if (record->connection->fd() >= 0)
            forget(record, record->connection->fd());
    }
    record->connection.reset();
    ++record->generation; // a late event for the old connection no longer matches
    if (record->generation == 0)
        record->generation = 1;
    if (heap_.holds(record))
        heap_.remove(record);
    if (record->lingering)
        lingering_.fetch_sub(1, std::memory_order_relaxed);
    record->lingering = false;
    record->away = false;
    record->registered = false;
    record->fd = -1;
    free_.push_back(record->index);
    live_.fetch_sub(1, std::memory_order_relaxed);
    context_.connections.fetch_sub(1, std::memory_order_relaxed);
}

bool EventLoop::over_share() const {
    // The kernel wakes the loop that waited last for a new client, so
    // without a bound one loop would take most of a burst and keep it for
    // life. While clients stay for many requests each, a loop holds its
    // share of all connections, rounded up, and no more: a client past that
    // goes to another loop (accept_ready). Any loop over the share holds
    // its clients for as long as they stay, and they wait longest (10
    // against 6 of 16 clients on two loops: the p99 a quarter longer), while
    // the loop with the fewest runs dry and sleeps. While clients come for
    // one request each, they leave before an imbalance matters, and the
    // exact share would cost every other one of them a detour through
    // another loop's wake: the loop may then hold two more (or half its
    // share, when that is less, so that with no more clients than loops
    // each loop has one: two large downloads on one loop would share one
    // CPU where each could have its own). Which kind of client comes is
    // told by the last connection the loop closed (release).
    // While a loop rests from the listener, the others take its share.
    if (!exclusive_ || context_.loops < 2 || context_.resting.load(std::memory_order_relaxed) > 0)
        return false;
    // Counted as after one more accept, so that no loop ever passes it.
    const auto loops = static_cast<std::int64_t>(context_.loops);
    const std::int64_t after = context_.connections.load(std::memory_order_relaxed) + 1;
    const std::int64_t extra = live_.load(std::memory_order_relaxed) + 1 - (after + loops - 1) / loops;
    const std::int64_t slack = clients_stay_ ? 0 : std::min(2 * loops, after / 2);
    return extra > 0 && extra * loops > slack;
}

EventLoop* EventLoop::fewest_other() const {
    EventLoop* fewest = nullptr;
    for (EventLoop* loop : context_.all)
        if (loop != this && (!fewest || loop->live() < fewest->live()))
            fewest = loop;
    return fewest && fewest->live() < live() ? fewest : nullptr;
}

bool EventLoop::hand_in(int fd) {
    {
        // Under the mutex with the count, so that a loop that ends (see
        // run) either sees this client or has ended before it came.
        std::scoped_lock lock(inbox_mutex_);
        if (ended_.load())
            return false;
        inbox_.push_back(fd);
        live_.fetch_add(1, std::memory_order_relaxed);
        any_inbox_.store(true, std::memory_order_release);
    }
    wake();
    return true;
}

void EventLoop::take_inbox(Clock::time_point now) {
    std::vector<int> in;
    {
        std::scoped_lock lock(inbox_mutex_);
        in.swap(inbox_);
        any_inbox_.store(false, std::memory_order_relaxed);
    }
    for (int fd : in) {
        if (draining_) {
            // It has sent nothing yet that the loop has read: it closes like
            // every connection that waits for a request.
            ::close(fd);
            live_.fetch_sub(1, std::memory_order_relaxed);
            context_.connections.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        admit(fd, now);
    }
}

void EventLoop::accept_ready(Clock::time_point now) {
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
        // Decided before the accept, which it counts.
        const bool over = over_share();
        // Out of the listener's set until the others have caught up, so that
        // the kernel wakes one of them for the next client, not this loop
        // first again.
        if (over && !balance_paused_) {
            listen(false);
            balance_paused_ = true;
        }
        // With a few hundred connections or less, the client that found
        // the loop past its share waits for the loop with the fewest, woken
        // now to accept it (no new arrival would announce it). Past that,
        // the loop accepts it and the rest of a burst already waiting, and
        // hands them to the loop with the fewest: thousands arriving at once
        // are taken as fast as they come, not one accept at a time in turns
        // while the listen queue overflows.
        const bool hand_on = over && context_.connections.load(std::memory_order_relaxed) >= kBurstConnections;
        if (over && !hand_on) {
            if (EventLoop* fewest = fewest_other())
                fewest->wake();
            return;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The pending connection waits in the backlog; the loop
                // serves what it has and tries again later.
                listen(false);
                accept_paused_ = true;
                accept_resume_ = now + kAcceptPause;
            }
            return;
        }
        context_.connections.fetch_add(1, std::memory_order_relaxed);
        if (hand_on)
            if (EventLoop* fewest = fewest_other(); fewest && fewest->hand_in(fd))
                continue;
        live_.fetch_add(1, std::memory_order_relaxed);
        admit(fd, now);
    }
}

void EventLoop::admit(int fd, Clock::time_point now) {
    http::HttpStream socket = http::HttpStream::tcp(os::UniqueFd(fd));
    socket.set_nonblocking(context_.limits.stall_timeout);
    if (free_.empty()) {
        slots_.push_back(std::make_unique<Record>());
        slots_.back()->index = static_cast<std::uint32_t>(slots_.size() - 1);
        free_.push_back(slots_.back()->index);
    }
    Record* record = slots_[free_.back()].get();
    free_.pop_back();
    record->fd = fd;
    record->loop = this;
    record->forgotten = false;
    record->connection.emplace(http::BufferedStream(std::move(socket)), context_.dispatch, context_.keep_alive_timeout,
                               context_.keep_alive_requests, context_.limits, now, context_.head_memory.get());
    record->connection->set_stop_flag(&context_.stopping);
    record->connection->set_close_hook(&EventLoop::forget, record);
    record->connection->set_line_buffer(&lines_);
    record->armed = Connection::Want::Read;
    record->registered = true;
    epoll_event ev{};
    ev.events = events_for(Connection::Want::Read);
    ev.data.u64 = tag_of(*record);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        log_failure("epoll_ctl", errno);
        release(record);
        return;
    }
    record->deadline = add_saturated(now, context_.limits.head_timeout);
    heap_.push(record);
}

std::int64_t EventLoop::mark_serving() {
    const std::int64_t since = steady_ns(Clock::now());
    serving_since_.store(since);
    // Nothing watches while no loop serves; this loop arms the watch so that
    // it is looked at (see take_over).
    if (context_.watch && !context_.monitor_armed.load() && !context_.monitor_armed.exchange(true))
        context_.arm_watch(context_.watch, Clock::now());
    return since;
}

bool EventLoop::still_owned(std::int64_t since) {
    // Fails, writing nothing, once the loop was taken over: the value is then
    // kTakenOver, or whatever the thread that has the loop now stored.
    return serving_since_.compare_exchange_strong(since, 0);
}

void EventLoop::prefetch(std::uint64_t tag) const {
    // With thousands of connections on a loop, each one's state has left
    // the cache by its next request, and the loads that find it again cost
    // more than parsing the request. Asked for while the connection before
    // it is served, it is there by its turn.
    if ((tag >> 32) == 0)
        return; // the listener or the wake eventfd
    const auto* bytes = reinterpret_cast<const char*>(slots_[static_cast<std::uint32_t>(tag)].get());
    for (std::size_t offset = 0; offset < sizeof(Record); offset += kCacheLine)
        __builtin_prefetch(bytes + offset);
    // To the compiler a function that only prefetches has no effect, and a
    // call to it may go; this says it has one.
    asm volatile("" ::: "memory");
}

bool EventLoop::serve(Record* record) {
    current_ = record;
    const std::int64_t since = mark_serving();
    const Connection::Wait wait = record->connection->advance();
    if (!still_owned(since)) {
        // The loop is another thread's now: give the connection back to it.
        {
            std::scoped_lock lock(returned_mutex_);
            returned_.push_back({record, wait});
            any_returned_.store(true, std::memory_order_release);
        }
        wake();
        return false;
    }
    settle(record, wait);
    return true;
}

void EventLoop::settle(Record* record, const Connection::Wait& wait) {
    Connection& connection = *record->connection;
    const bool lingering = wait.want != Connection::Want::Close && connection.lingering();
    if (lingering != record->lingering) {
        record->lingering = lingering;
        lingering_.fetch_add(lingering ? 1 : -1, std::memory_order_relaxed);
    }
    // Once the server stops, a connection that would wait for another
    // request closes instead; one that lingers finishes its linger.
    if (wait.want == Connection::Want::Close || (draining_ && wait.want == Connection::Want::Read && !lingering)) {
        release(record);
        return;
    }
    if (!record->registered || wait.want != record->armed) {
        epoll_event ev{};
        ev.events = events_for(wait.want);
        ev.data.u64 = tag_of(*record);
        const int op = record->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(epoll_.get(), op, record->fd, &ev) != 0) {
            log_failure("epoll_ctl", errno);
            connection.expire();
            release(record);
            return;
        }
        record->armed = wait.want;
        record->registered = true;
    }
    // Edge-triggered, bytes the last read left queued are reported by no
    // event: the connection reads again after this wake's events.
    if (wait.want == Connection::Want::Read && !connection.read_dry())
        recheck_.push_back(tag_of(*record));
    // A kept-alive connection waits with the same deadline request after
    // request: its place in the heap stays.
    if (!heap_.holds(record)) {
        record->deadline = wait.deadline;
        heap_.push(record);
    } else if (record->deadline != wait.deadline) {
        record->deadline = wait.deadline;
        heap_.update(record);
    }
}

bool EventLoop::serve_tagged(std::uint64_t tag) {
    const auto index = static_cast<std::uint32_t>(tag);
    const auto generation = static_cast<std::uint32_t>(tag >> 32);
    Record* record = slots_[index].get();
    if (record->generation != generation || !record->connection || record->away)
        return true; // closed earlier in this wake, or in service elsewhere
    return serve(record);
}

bool EventLoop::take_over(Clock::time_point blocked_before) {
    std::int64_t since = serving_since_.load();
    if (since <= 0 || since >= steady_ns(blocked_before))
        return false;
    if (!serving_since_.compare_exchange_strong(since, kTakenOver))
        return false;
    adopted_ = true;
    return true;
}

void EventLoop::adopt() {
    adopted_ = false;
    serving_since_.store(0);
    // What the previous thread had yet to serve of its wake is served here.
    // Edge-triggered, those events were taken from the set and do not come
    // again.
    for (int i = event_next_; i < event_count_; ++i)
        if ((events_[i].data.u64 >> 32) != 0)
            recheck_.push_back(events_[i].data.u64);
    event_next_ = event_count_ = 0;
    recheck_.insert(recheck_.end(), rechecking_.begin() + static_cast<std::ptrdiff_t>(recheck_next_),
                    rechecking_.end());
    rechecking_.clear();
    recheck_next_ = 0;
    Record* away = current_;
    current_ = nullptr;
    if (!away)
        return;
    away->away = true;
    // The previous thread still serves it: no event or deadline may reach it
    // here until it comes back. Even a registration for no events would
    // report a hang-up, again and again while it waits for room, so it
    // leaves the set, unless that thread has closed the socket already
    // (forget). Added back, the set polls it once, which reports what came
    // meanwhile.
    {
        std::scoped_lock lock(fd_mutex_);
        if (!away->forgotten)
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, away->fd, nullptr);
    }
    away->registered = false;
    if (heap_.holds(away))
        heap_.remove(away);
}

void EventLoop::take_returned() {
    if (!any_returned_.load(std::memory_order_acquire))
        return;
    std::vector<Returned> back;
    {
        std::scoped_lock lock(returned_mutex_);
        back.swap(returned_);
        any_returned_.store(false, std::memory_order_relaxed);
    }
    for (const Returned& r : back) {
        r.record->away = false;
        settle(r.record, r.wait);
    }
}

void EventLoop::expire_due(Clock::time_point now) {
    while (!heap_.empty() && heap_.top()->deadline <= now) {
        Record* record = heap_.pop();
        record->connection->expire();
        release(record);
    }
}

void EventLoop::begin_drain() {
    draining_ = true;
    listen(false);
    accept_paused_ = false;
    for (const auto& slot : slots_) {
        Record* record = slot.get();
        if (!record->connection || record->away)
            continue;
        // What waits for a request closes; a response still owed, and a
        // linger, go on.
        if (record->connection->waiting_for_request() && !record->connection->lingering())
            release(record);
    }
}

bool EventLoop::flush_lines() {
    if (lines_.pending() == 0)
        return true;
    // A write to a stalled pipe blocks: the loop counts as serving, so that
    // its connections go on on a spare meanwhile.
    current_ = nullptr;
    const std::int64_t since = mark_serving();
    // Another thread still writing this loop's earlier lines (it was taken
    // over while it wrote): the lines wait for the next wake, to stay in
    // order, unless they have grown large.
    const bool wait = lines_.pending() > (1u << 20);
    (void)lines_.flush(wait);
    return still_owned(since);
}

int EventLoop::next_timeout(Clock::time_point now) const {
    Clock::time_point next = accept_paused_ ? accept_resume_ : Clock::time_point::max();
    if (balance_paused_)
        next = std::min(next, now + kBalanceRecheck);
    if (resting_)
        next = std::min(next, std::max(contention_.rest_until(), now + detail::CpuContention::kWindow));
    if (!heap_.empty())
        next = std::min(next, heap_.top()->deadline);
    if (lines_.pending() > 0)
        next = std::min(next, now + std::chrono::milliseconds(1)); // lines held back by another writer
    if (!recheck_.empty())
        return 0;
    if (next == Clock::time_point::max())
        return -1;
    if (next <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

std::optional<int> EventLoop::wait_for_events(epoll_event* events) {
    const auto idle_from = Clock::now();
    if (next_timeout(idle_from) == 0) {
        const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWake, 0);
        if (n == 0 && !flush_lines())
            return std::nullopt;
        return n;
    }
    int n = 0;
    if (poll_.budget() == std::chrono::nanoseconds::zero() || draining_) {
        // The gathered lines wait while work is ready at once; that is no
        // wait for the budget to learn from.
        if (lines_.pending() > 0)
            if (n = ::epoll_wait(epoll_.get(), events, kEventsPerWake, 0); n != 0)
                return n;
    } else {
        // Polls with a short pause between polls, to spend the budget in
        // few system calls.
        const auto until = idle_from + poll_.budget();
        for (;;) {
            n = ::epoll_wait(epoll_.get(), events, kEventsPerWake, 0);
            auto now = Clock::now();
            if (n != 0 || now >= until)
                break;
            for (const auto resume = std::min(until, now + kPollPause); now < resume; now = Clock::now())
                relax_cpu();
        }
    }
    if (n == 0) {
        // The lines gathered meanwhile go out before the loop sleeps: a
        // line never waits for a client.
        if (!flush_lines())
            return std::nullopt;
        n = ::epoll_wait(epoll_.get(), events, kEventsPerWake, next_timeout(Clock::now()));
    }
    poll_.record(Clock::now() - idle_from);
    return n;
}

EventLoop::Outcome EventLoop::run() {
    if (adopted_)
        adopt();
    epoll_event* events = events_;
    for (;;) {
        take_returned();
        if (context_.stopping.load(std::memory_order_relaxed) && !draining_)
            begin_drain();
        if (any_inbox_.load(std::memory_order_acquire))
            take_inbox(Clock::now());
        // The request lines gathered wait while more work comes, at once or
        // within the polling, up to a pipe's atomic write, and go out before
        // the loop sleeps (wait_for_events): under load one write carries
        // the lines of many wakes, and a line never waits for a client.
        if ((draining_ || lines_.pending() >= kLinesBeforeWrite) && !flush_lines())
            return Outcome::HandedOver;
        if (draining_ && live_.load(std::memory_order_relaxed) == 0) {
            // Ends unless another loop has handed it a client meanwhile.
            std::scoped_lock lock(inbox_mutex_);
            if (live_.load(std::memory_order_relaxed) == 0) {
                ended_.store(true);
                return Outcome::Ended;
            }
        }
        if (balance_paused_ && !draining_ && !over_share()) {
            balance_paused_ = false;
            if (!accept_paused_ && !resting_)
                listen(true);
        }
        const std::optional<int> ready = wait_for_events(events);
        if (!ready)
            return Outcome::HandedOver;
        const int n = *ready;
        if (n < 0 && errno != EINTR) {
            log_failure("epoll_wait", errno);
            ended_.store(true);
            return Outcome::Ended;
        }
        const auto now = Clock::now();
        bool accept = false;
        event_count_ = std::max(n, 0);
        for (int i = 0; i < n; ++i) {
            event_next_ = i + 1; // where a takeover's next thread goes on
            const std::uint64_t tag = events[i].data.u64;
            if (i + 1 < n)
                prefetch(events[i + 1].data.u64);
            if (tag == kListenerTag) {
                accept = true;
                continue;
            }
            if (tag == kWakeTag) {
                std::uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
                accept = true; // perhaps clients a loop past its share left to this one
                continue;
            }
            if (!serve_tagged(tag))
                return Outcome::HandedOver;
        }
        event_next_ = event_count_ = 0;
        if (!recheck_.empty()) {
            // Those that fill their buffers again wait for the next wake.
            rechecking_.swap(recheck_);
            for (std::size_t i = 0; i < rechecking_.size(); ++i) {
                recheck_next_ = i + 1;
                if (!serve_tagged(rechecking_[i]))
                    return Outcome::HandedOver;
            }
            rechecking_.clear();
            recheck_next_ = 0;
        }
        expire_due(now);
        if (accept_paused_ && now >= accept_resume_ && !draining_) {
            accept_paused_ = false;
            if (!balance_paused_ && !resting_)
                listen(true);
            accept = true;
        }
        if (exclusive_ && context_.loops > 1)
            weigh_contention(now);
        if (accept && listening_ && !draining_)
            accept_ready(now);
        // The look for blocked loops, when it is due: a busy loop ends a wake
        // every millisecond or so.
        if (context_.watch && steady_ns(now) >= context_.look_due.load(std::memory_order_relaxed))
            context_.look(context_.watch);
    }
}

} // namespace brenvale::engine
