#include "engine/poller.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvale::engine {
namespace {

// epoll_event.data of the descriptors that are not connections.
constexpr std::uint64_t kStopTag = ~std::uint64_t{0};
constexpr std::uint64_t kListenerTag = 1;
constexpr std::uint64_t kWakeTag = 2;
constexpr std::uint64_t kSignalTag = 3;

constexpr int kMaxAcceptsPerWake = 64;
// A loop in one connection for longer than this is taken as blocked.
constexpr auto kBlockedAfter = std::chrono::milliseconds(10);
constexpr auto kMonitorPeriod = std::chrono::milliseconds(5);

std::int64_t steady_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The CPUs this process may run on.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::uint64_t tag_of(const Poller::Record& record) {
    return (std::uint64_t{record.generation} << 32) | record.index;
}

// Adds one to an eventfd's count, which makes it readable; a full count is
// readable already, so a failed write loses nothing.
void notify_eventfd(int eventfd) {
    const std::uint64_t one = 1;
    (void)!::write(eventfd, &one, sizeof one);
}

std::uint32_t events_for(Connection::Want want) {
    return (want == Connection::Want::Write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
}

void log_failure(const char* what, int error) {
    log::log(log::kError, std::string("ERROR: ") + what + ": " + os::os_error_text(error) + "\n");
}

} // namespace

Poller::Poller(os::UniqueFd connections, os::UniqueFd control, os::UniqueFd wake, os::UniqueFd stop,
               os::UniqueFd signals, os::UniqueFd listener, workers::WorkerPool& pool,
               std::shared_ptr<const Dispatch> dispatch, const Settings& settings, ConnectionLimits limits)
    : connections_(std::move(connections)), control_(std::move(control)), wake_(std::move(wake)),
      stop_(std::move(stop)), signals_(std::move(signals)), listener_(std::move(listener)), pool_(pool),
      dispatch_(std::move(dispatch)), keep_alive_timeout_(settings.keep_alive_timeout),
      keep_alive_requests_(settings.keep_alive_requests), limits_(limits), head_memory_(settings.head_memory_budget),
      shutdown_timeout_(settings.shutdown_timeout) {}

std::expected<std::unique_ptr<Poller>, std::string>
Poller::create(os::UniqueFd listener, workers::WorkerPool& pool, std::shared_ptr<const Dispatch> dispatch,
               const Settings& settings, ConnectionLimits limits) {
    auto fail = [] { return std::unexpected(os::os_error_text(errno)); };
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    os::UniqueFd connections(::epoll_create1(EPOLL_CLOEXEC));
    os::UniqueFd control(::epoll_create1(EPOLL_CLOEXEC));
    os::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    os::UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    os::UniqueFd signals(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!connections.valid() || !control.valid() || !wake.valid() || !stop.valid() || !signals.valid())
        return fail();
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    if (::epoll_ctl(control.get(), EPOLL_CTL_ADD, listener.get(), &ev) != 0)
        return fail();
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(control.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0)
        return fail();
    ev.data.u64 = kSignalTag;
    if (::epoll_ctl(control.get(), EPOLL_CTL_ADD, signals.get(), &ev) != 0)
        return fail();
    // Level-triggered and never read: once written, every serving loop sees it.
    ev.data.u64 = kStopTag;
    if (::epoll_ctl(connections.get(), EPOLL_CTL_ADD, stop.get(), &ev) != 0)
        return fail();
    return std::unique_ptr<Poller>(new Poller(std::move(connections), std::move(control), std::move(wake),
                                              std::move(stop), std::move(signals), std::move(listener), pool,
                                              std::move(dispatch), settings, limits));
}

Poller::~Poller() = default; // the slots' connections close with them

int Poller::next_timeout(Clock::time_point now) {
    Clock::time_point next = accept_paused_ ? accept_resume_ : Clock::time_point::max();
    next = std::min(next, drain_deadline_);
    if (monitoring_.load(std::memory_order_relaxed))
        next = std::min(next, now + kMonitorPeriod);
    {
        std::scoped_lock lock(mutex_);
        if (!heap_.empty())
            next = std::min(next, heap_.top()->deadline);
        planned_wake_ = next;
    }
    if (next == Clock::time_point::max())
        return -1;
    if (next <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

void Poller::pause_accepting(Clock::time_point now) {
    epoll_event ev{};
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(control_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
    accept_paused_ = true;
    accept_resume_ = now + kAcceptPause;
}

void Poller::resume_accepting() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(control_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
    accept_paused_ = false;
}

void Poller::forget(void* poller, int fd) {
    // Out of the shared set before the close: a worker that happens to hold
    // a passing reference to the socket inside epoll_wait would otherwise make
    // its last reference, and the socket's release (and FIN) would wait until
    // that worker next returns from epoll_wait, which on an idle server can
    // be never.
    ::epoll_ctl(static_cast<Poller*>(poller)->connections_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::release(Record* record) {
    if (record->connection && record->connection->fd() >= 0)
        forget(this, record->connection->fd());
    record->connection.reset();
    {
        std::scoped_lock lock(mutex_);
        ++record->generation; // a late event for the old connection no longer matches
        if (heap_.holds(record))
            heap_.remove(record);
        record->parked = false;
        free_.push_back(record->index);
        --live_;
    }
    if (stopping_.load(std::memory_order_relaxed)) {
        notify_eventfd(wake_.get()); // the drain may be over
    }
}

void Poller::accept_ready(Clock::time_point now) {
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting(now); // the pending connection waits in the backlog
            return;
        }
        http::HttpStream socket = http::HttpStream::tcp(os::UniqueFd(fd));
        socket.set_nonblocking(limits_.stall_timeout);
        Record* record = nullptr;
        {
            std::scoped_lock lock(mutex_);
            if (free_.empty()) {
                slots_.push_back(std::make_unique<Record>());
                slots_.back()->index = static_cast<std::uint32_t>(slots_.size() - 1);
                free_.push_back(slots_.back()->index);
            }
            record = slots_[free_.back()].get();
            free_.pop_back();
            ++live_;
        }
        record->connection.emplace(http::BufferedStream(std::move(socket)), dispatch_, keep_alive_timeout_,
                                   keep_alive_requests_, limits_, now, &head_memory_);
        record->connection->set_stop_flag(&stopping_);
        record->connection->set_close_hook(&Poller::forget, this);
        epoll_event ev{};
        ev.events = events_for(Connection::Want::Read);
        {
            // Parked before it is registered: the first event must find it so.
            std::scoped_lock lock(mutex_);
            ev.data.u64 = tag_of(*record);
            record->parked = true;
            record->ready = false;
            record->deadline = now + limits_.head_timeout;
            heap_.push(record);
        }
        if (::epoll_ctl(connections_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            {
                std::scoped_lock lock(mutex_);
                heap_.remove(record);
                record->parked = false;
            }
            release(record);
        }
    }
}

void Poller::expire_due(Clock::time_point now) {
    std::vector<Record*> expired;
    {
        std::scoped_lock lock(mutex_);
        while (!heap_.empty() && heap_.top()->deadline <= now) {
            Record* record = heap_.pop();
            // A connection in service leaves the heap; its worker puts it
            // back when it parks it again.
            if (record->parked) {
                record->parked = false;
                expired.push_back(record);
            }
        }
    }
    for (Record* record : expired) {
        record->connection->expire();
        release(record);
    }
}

void Poller::serve(Record* record) {
    for (;;) {
        Connection::Wait wait = record->connection->advance();
        // Once the server stops, a connection that would wait for another
        // request closes instead.
        if (wait.want == Connection::Want::Close ||
            (wait.want == Connection::Want::Read && stopping_.load(std::memory_order_relaxed))) {
            release(record);
            return;
        }
        // Re-arm first, while this thread still owns the record: an event
        // that comes before the record is parked is handed back through
        // `ready`, and the deadline cannot take it before it is in the heap.
        epoll_event ev{};
        ev.events = events_for(wait.want);
        ev.data.u64 = tag_of(*record);
        if (::epoll_ctl(connections_.get(), EPOLL_CTL_MOD, record->connection->fd(), &ev) != 0) {
            log_failure("epoll_ctl", errno);
            record->connection->expire();
            release(record);
            return;
        }
        bool earlier = false;
        bool closing = false;
        {
            std::scoped_lock lock(mutex_);
            if (record->ready) {
                record->ready = false;
                continue;
            }
            // The stop may have begun since the check above; a connection
            // that would wait for a request must not be left parked by it.
            closing = wait.want == Connection::Want::Read && stopping_.load(std::memory_order_relaxed);
            if (!closing) {
                record->parked = true;
                // A kept-alive connection parks with the same deadline
                // request after request: its place in the heap stays.
                if (!heap_.holds(record)) {
                    record->deadline = wait.deadline;
                    heap_.push(record);
                } else if (record->deadline != wait.deadline) {
                    record->deadline = wait.deadline;
                    heap_.update(record);
                }
                earlier = wait.deadline < planned_wake_;
                if (earlier)
                    planned_wake_ = wait.deadline;
            }
        }
        if (closing) {
            release(record);
            return;
        }
        if (earlier) {
            notify_eventfd(wake_.get());
        }
        return;
    }
}

bool Poller::enter_active() {
    std::unique_lock lock(gate_mutex_);
    gate_.wait(lock, [&] { return free_places_ > 0 || loops_stop_; });
    if (loops_stop_)
        return false;
    --free_places_;
    return true;
}

void Poller::free_active_places(std::size_t count) {
    {
        std::scoped_lock lock(gate_mutex_);
        free_places_ += count;
    }
    if (count == 1)
        gate_.notify_one();
    else
        gate_.notify_all();
}

void Poller::promote_spares(Clock::time_point now) {
    const std::int64_t blocked_since = steady_ns(now - kBlockedAfter);
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        LoopState& loop = loop_states_[i];
        const std::int64_t since = loop.serving_since.load(std::memory_order_relaxed);
        if (since != 0 && since < blocked_since && !loop.demoted.exchange(true))
            free_active_places(1);
    }
    if (serving_.load(std::memory_order_relaxed) < active_limit_)
        monitoring_.store(false);
}

void Poller::serve_ready(std::size_t loop_index) {
    LoopState& me = loop_states_[loop_index];
    bool active = enter_active();
    while (active) {
        epoll_event ev;
        int n = ::epoll_wait(connections_.get(), &ev, 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log_failure("epoll_wait", errno);
            break;
        }
        if (n == 0)
            continue;
        if (ev.data.u64 == kStopTag)
            break;
        const auto index = static_cast<std::uint32_t>(ev.data.u64);
        const auto generation = static_cast<std::uint32_t>(ev.data.u64 >> 32);
        Record* record = nullptr;
        {
            std::scoped_lock lock(mutex_);
            Record* slot = slots_[index].get();
            if (slot->generation == generation) {
                if (slot->parked) {
                    // It keeps its place in the heap while in service (see
                    // expire_due), so a request costs no heap work.
                    slot->parked = false;
                    record = slot;
                } else {
                    slot->ready = true; // its worker is still parking it
                }
            }
        }
        if (!record)
            continue;
        me.serving_since.store(steady_ns(Clock::now()), std::memory_order_relaxed);
        const std::size_t busy = serving_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (has_spares_ && busy >= active_limit_ && !monitoring_.exchange(true)) {
            // Every active loop is serving: let the accepting thread watch
            // for one that blocks.
            notify_eventfd(wake_.get());
        }
        serve(record);
        serving_.fetch_sub(1, std::memory_order_relaxed);
        me.serving_since.store(0, std::memory_order_relaxed);
        // A spare took this loop's place while it served: wait for a place.
        if (me.demoted.exchange(false))
            active = enter_active();
    }
    std::scoped_lock lock(mutex_);
    if (--loops_running_ == 0)
        loops_ended_.notify_all();
}

void Poller::stop_serving() {
    {
        std::scoped_lock lock(gate_mutex_);
        loops_stop_ = true;
    }
    gate_.notify_all();
    notify_eventfd(stop_.get());
    std::unique_lock lock(mutex_);
    loops_ended_.wait(lock, [&] { return loops_running_ == 0; });
}

void Poller::begin_drain(Clock::time_point now) {
    stopping_ = true;
    // New clients are refused from now on.
    ::epoll_ctl(control_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.reset();
    accept_paused_ = false;
    std::vector<Record*> waiting;
    {
        std::scoped_lock lock(mutex_);
        for (const auto& slot : slots_)
            if (slot->parked && slot->connection->waiting_for_request()) {
                slot->parked = false;
                waiting.push_back(slot.get());
            }
    }
    for (Record* record : waiting)
        release(record);
    drain_deadline_ = add_saturated(now, shutdown_timeout_);
}

Poller::Ending Poller::run() {
    const std::size_t workers = pool_.size();
    active_limit_ = std::max<std::size_t>(1, std::min(workers, usable_cpus()));
    has_spares_ = workers > active_limit_;
    loop_states_ = std::make_unique<LoopState[]>(std::max<std::size_t>(workers, 1));
    free_active_places(active_limit_);
    for (std::size_t i = 0; i < workers; ++i) {
        {
            std::scoped_lock lock(mutex_);
            ++loops_running_;
        }
        if (!pool_.execute([this, i] { serve_ready(i); })) {
            std::scoped_lock lock(mutex_);
            --loops_running_;
        }
    }
    epoll_event events[8];
    for (;;) {
        int timeout = next_timeout(Clock::now());
        int n = ::epoll_wait(control_.get(), events, 8, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log_failure("epoll_wait", errno);
            stop_serving();
            return Ending::Failed;
        }
        const auto now = Clock::now();
        if (monitoring_.load(std::memory_order_relaxed))
            promote_spares(now);
        bool accept = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kListenerTag) {
                accept = true;
            } else if (events[i].data.u64 == kSignalTag) {
                signalfd_siginfo info{};
                while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    if (stopping_)
                        ::_exit(128 + static_cast<int>(info.ssi_signo)); // a second stop: at once
                    begin_drain(now);
                }
            } else {
                std::uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
        }
        expire_due(now);
        if (stopping_) {
            {
                std::scoped_lock lock(mutex_);
                if (live_ == 0)
                    break;
            }
            if (now >= drain_deadline_)
                return Ending::TimedOut;
            continue;
        }
        if (accept_paused_ && now >= accept_resume_) {
            resume_accepting();
            accept = true;
        }
        if (accept)
            accept_ready(now);
    }
    stop_serving();
    return Ending::Drained;
}

} // namespace brenvale::engine
