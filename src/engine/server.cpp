#include "engine/server.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

namespace brenvale::engine {
namespace {

constexpr std::uint64_t kSignalTag = 1;
constexpr std::uint64_t kWakeTag = 2;
constexpr std::uint64_t kLookTag = 3;
// How often a loop blocked past kBlockedAfter is looked at again while no
// spare is idle to take it over.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(5);
// How long after a look is due the supervisor's timer takes it, when no loop
// has. A busy loop ends a wake within this: at 4,000 connections on two
// CPUs, where a wake serves up to 128 requests, a slack of 2 ms still left 40
// to 50 of the 100 looks a second to the supervisor, each of its wakes
// preempting a loop (5 ms: none).
constexpr auto kLookSlack = std::chrono::milliseconds(5);
// look_due while a thread looks.
constexpr std::int64_t kLooking = LoopContext::kNoLook - 1;

// SIGTERM and SIGINT: the signals that stop the server.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// From here on a stop signal takes its default action on this thread and
// ends the process: a last write that blocks (standard output a pipe whose
// reader stopped reading) must not keep a stopped server alive past the
// next signal. Signals that came before this are dropped first, so that a
// signal already counted is not taken for the next one. A signal the server
// was started ignoring stays ignored.
void let_stop_signals_end_the_process(int signalfd) {
    signalfd_siginfo info{};
    while (::read(signalfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// The CPUs this process may run on.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

std::expected<os::UniqueFd, std::string> listen_on(const sockaddr* address, socklen_t length, bool reuse_port) {
    os::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return std::unexpected(os::os_error_text(errno));
    // Lets the server start again on its port while connections of an
    // earlier run linger in TIME_WAIT; a port held by a listening process
    // still fails to bind.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // The longest listen queue the system allows (net.core.somaxconn, 4096
    // by default): clients that arrive while the loops are busy, thousands
    // at once in a burst, wait there for an accept; past its end the kernel
    // drops their SYNs and each waits a second or more to send it again.
    if (::bind(fd.get(), address, length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return std::unexpected(os::os_error_text(errno));
    return fd;
}

// Resolves `host` and binds the first address that binds and listens; with
// `count` above 1, that many listeners on the same address and port, each
// with SO_REUSEPORT.
std::expected<std::vector<os::UniqueFd>, std::string> bind_listeners(const std::string& host, std::uint16_t port,
                                                                     std::size_t count) {
    if (host.find('\0') != std::string::npos)
        return std::unexpected(os::os_error_text(EINVAL));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = text::decimal(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(rc == EAI_SYSTEM ? os::os_error_text(errno) : std::string(::gai_strerror(rc)));
    std::string error = "could not resolve to any addresses";
    std::vector<os::UniqueFd> listeners;
    for (addrinfo* a = found; a != nullptr && listeners.empty(); a = a->ai_next) {
        auto first = listen_on(a->ai_addr, a->ai_addrlen, count > 1);
        if (!first) {
            error = first.error();
            continue;
        }
        listeners.push_back(std::move(*first));
    }
    ::freeaddrinfo(found);
    if (listeners.empty())
        return std::unexpected(error);
    // The others bind where the first one did (the port the system chose
    // for port 0).
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (count > 1 && ::getsockname(listeners[0].get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::unexpected(os::os_error_text(errno));
    while (listeners.size() < count) {
        auto more = listen_on(reinterpret_cast<const sockaddr*>(&bound), length, true);
        if (!more)
            return std::unexpected(more.error());
        listeners.push_back(std::move(*more));
    }
    return listeners;
}

void notify_eventfd(int eventfd) {
    const std::uint64_t one = 1;
    (void)!::write(eventfd, &one, sizeof one);
}

} // namespace

Server::Server(const Settings& settings) : settings_(settings) {}

Server::~Server() {
    stop_threads();
    loops_.clear();
    listeners_.clear();
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(const Settings& settings) {
    const std::size_t threads = std::max<std::size_t>(1, settings.n_workers);
    const std::size_t wanted = settings.loops > 0 ? settings.loops : usable_cpus();
    // One thread stays a spare whenever there are two: a loop blocked in
    // one request would otherwise strand the connections it has accepted.
    const std::size_t loops = std::min(threads > 1 ? threads - 1 : 1, wanted);
    const bool reuse_port = settings.accept == Settings::Accept::ReusePort;

    auto listeners = bind_listeners(settings.bind, settings.port, reuse_port ? loops : 1);
    if (!listeners)
        return std::unexpected("Could not bind to port " + text::decimal(settings.port) + ": " + listeners.error());

    // Blocked here, before any thread starts, so that every thread inherits
    // the mask and no thread takes the default action: the signals are read
    // from the signalfd in run.
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<Server> server(new Server(settings));
    server->listeners_ = std::move(*listeners);
    auto fail = [] { return std::unexpected(os::os_error_text(errno)); };
    server->signals_.reset(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    server->wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // Every descriptor of the server exists before the first client can be
    // accepted: the supervisor's epoll set of the signals, its wake-ups and
    // the timer of the looks for blocked loops.
    server->control_.reset(::epoll_create1(EPOLL_CLOEXEC));
    // On the monotonic clock, steady_clock's.
    server->look_timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!server->signals_.valid() || !server->wake_.valid() || !server->control_.valid() ||
        !server->look_timer_.valid())
        return fail();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalTag;
    if (::epoll_ctl(server->control_.get(), EPOLL_CTL_ADD, server->signals_.get(), &ev) != 0)
        return fail();
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(server->control_.get(), EPOLL_CTL_ADD, server->wake_.get(), &ev) != 0)
        return fail();
    ev.data.u64 = kLookTag;
    if (::epoll_ctl(server->control_.get(), EPOLL_CTL_ADD, server->look_timer_.get(), &ev) != 0)
        return fail();

    LoopContext& context = server->context_;
    context.keep_alive_timeout = settings.keep_alive_timeout;
    context.keep_alive_requests = settings.keep_alive_requests;
    context.limits = settings.limits;
    context.head_memory = std::make_unique<http::HeadMemory>(settings.head_memory_budget);
    if (threads > loops) {
        context.watch = server.get();
        context.arm_watch = [](void* watch, Clock::time_point now) { static_cast<Server*>(watch)->arm_look(now); };
        context.look = [](void* watch) { static_cast<Server*>(watch)->look(Clock::now()); };
    }
    context.loops = loops;
    for (std::size_t i = 0; i < loops; ++i) {
        const int listener = server->listeners_[reuse_port ? i : 0].get();
        auto loop = EventLoop::create(listener, !reuse_port, context);
        if (!loop)
            return std::unexpected(loop.error());
        server->loops_.push_back(std::move(*loop));
        context.all.push_back(server->loops_.back().get());
    }
    try {
        for (std::size_t i = 0; i < threads; ++i)
            server->threads_.emplace_back([s = server.get()] { s->thread_main(); });
    } catch (const std::exception&) {
        return std::unexpected("Error initializing thread pool"); // the destructor joins those started
    }
    return server;
}

void Server::set_dispatch(Dispatch dispatch) {
    context_.dispatch = std::make_shared<const Dispatch>(std::move(dispatch));
}

std::uint16_t Server::bound_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listeners_[0].get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

bool Server::loopback_only() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listeners_[0].get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family != AF_INET6)
        return false;
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

std::vector<std::int64_t> Server::connections_per_loop() const {
    std::vector<std::int64_t> counts;
    for (const auto& loop : loops_)
        counts.push_back(loop->live());
    return counts;
}

void Server::thread_main() {
    Spare me;
    for (;;) {
        EventLoop* loop = nullptr;
        {
            std::unique_lock lock(spares_mutex_);
            if (!handoffs_.empty()) {
                loop = handoffs_.front();
                handoffs_.pop_front();
            } else {
                if (threads_stop_)
                    return;
                // Last in, first out: the thread that was idle for the
                // shortest time takes the next loop, so that few threads
                // (and their stacks) take turns.
                idle_.push_back(&me);
                me.wake.wait(lock, [&] { return me.loop != nullptr || threads_stop_; });
                if (!me.loop)
                    return;
                loop = std::exchange(me.loop, nullptr);
            }
        }
        if (loop->run() == EventLoop::Outcome::Ended)
            notify_eventfd(wake_.get());
    }
}

bool Server::hand_to_spare(EventLoop* loop) {
    // Called with spares_mutex_ held.
    if (idle_.empty())
        return false;
    Spare* spare = idle_.back();
    idle_.pop_back();
    spare->loop = loop;
    spare->wake.notify_one();
    return true;
}

void Server::stop_threads() {
    {
        std::scoped_lock lock(spares_mutex_);
        threads_stop_ = true;
        for (Spare* spare : idle_)
            spare->wake.notify_one();
        idle_.clear();
    }
    for (std::thread& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

Clock::time_point Server::watch_blocked_loops(Clock::time_point now) {
    // A loop idle now that starts a request at once counts as blocked
    // kBlockedAfter from now at the earliest; one in service, kBlockedAfter
    // after its request began. The next look is the earliest of those, so a
    // blocked loop is seen as soon as it counts as blocked, and a busy loop,
    // whose requests are always just begun, is looked at once per
    // kBlockedAfter.
    Clock::time_point next = now + kBlockedAfter;
    bool any = false;
    {
        std::scoped_lock lock(spares_mutex_);
        for (const auto& loop : loops_) {
            const Clock::time_point since = loop->serving_since();
            if (since == Clock::time_point::max())
                continue;
            any = true;
            // Only while a spare is idle: the threads bound the requests in
            // service, and a loop without a spare waits for its thread.
            if (!idle_.empty() && loop->take_over(now - kBlockedAfter)) {
                hand_to_spare(loop.get());
                continue;
            }
            const Clock::time_point blocked_at = since + kBlockedAfter;
            // Blocked already, with no spare idle: looked at again a period
            // later.
            next = std::min(next, blocked_at >= now ? blocked_at : now + kMonitorPeriod);
        }
    }
    if (any)
        return next;
    // Nothing serves: sleep until a loop starts serving again. A loop that
    // started just now sees the flag down and raises it, or is seen here.
    context_.monitor_armed.store(false);
    for (const auto& loop : loops_)
        if (loop->serving()) {
            context_.monitor_armed.store(true);
            return next;
        }
    return Clock::time_point::max();
}

void Server::arm_look(Clock::time_point now) {
    // The first look comes kBlockedAfter after the loop raised the monitor,
    // not at once: no request begun since can count as blocked before, a
    // request served in microseconds is over by then, and one look finding
    // nothing in service lowers the monitor again, so that a loop starting
    // each short request would otherwise cause a look for every one of them.
    context_.look_due.store(steady_ns(now + kBlockedAfter));
    set_look_timer();
}

void Server::look(Clock::time_point now) {
    std::int64_t due = context_.look_due.load();
    if (steady_ns(now) < due || !context_.look_due.compare_exchange_strong(due, kLooking))
        return; // not due, or another thread has it
    const Clock::time_point next = watch_blocked_loops(now);
    // A loop that raised the monitor meanwhile has set the next look
    // already, and keeps it.
    std::int64_t looking = kLooking;
    const std::int64_t next_due = next == Clock::time_point::max() ? LoopContext::kNoLook : steady_ns(next);
    context_.look_due.compare_exchange_strong(looking, next_due);
    set_look_timer();
}

void Server::set_look_timer() {
    // Every change of look_due is followed by a call here, which sets the
    // timer from the value as it is then: the last call, after the last
    // change, leaves the timer right.
    std::scoped_lock lock(look_timer_mutex_);
    const std::int64_t due = context_.look_due.load();
    // While a thread looks, it sets the timer when done.
    if (due == kLooking)
        return;
    itimerspec when{}; // zero disarms
    if (due != LoopContext::kNoLook) {
        const std::int64_t at = due + std::chrono::nanoseconds(kLookSlack).count();
        when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    }
    ::timerfd_settime(look_timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void Server::begin_drain(Clock::time_point now) {
    context_.stopping.store(true);
    // New clients are refused from now on: a listening socket shut for
    // reading stops listening, and its backlog is reset.
    for (const os::UniqueFd& listener : listeners_)
        ::shutdown(listener.get(), SHUT_RD);
    for (const auto& loop : loops_)
        loop->wake();
    drain_deadline_ = add_saturated(now, settings_.shutdown_timeout);
}

void Server::flush_all_lines(bool wait) {
    for (const auto& loop : loops_)
        (void)loop->lines().flush(wait);
}

Server::Ending Server::supervise() {
    const int control = control_.get();
    for (;;) {
        auto now = Clock::now();
        int timeout = -1;
        if (drain_deadline_ != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_deadline_ - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
        }
        epoll_event events[3];
        const int n = ::epoll_wait(control, events, 3, timeout);
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kSignalTag) {
                signalfd_siginfo info{};
                while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    if (context_.stopping.load()) {
                        let_stop_signals_end_the_process(signals_.get());
                        flush_all_lines(false);
                        ::_exit(128 + static_cast<int>(info.ssi_signo)); // a second stop: at once
                    }
                    begin_drain(now);
                }
            } else if (events[i].data.u64 == kLookTag) {
                // No loop took the look in time: this thread takes it.
                std::uint64_t expirations;
                (void)!::read(look_timer_.get(), &expirations, sizeof expirations);
                look(now);
            } else {
                std::uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
        }
        if (context_.stopping.load()) {
            if (std::all_of(loops_.begin(), loops_.end(), [](const auto& loop) { return loop->ended(); }))
                return Ending::Drained;
            if (now >= drain_deadline_)
                return Ending::TimedOut;
        }
    }
}

void Server::run() {
    if (!context_.dispatch)
        set_dispatch([](http::Request&) {
            return std::expected<void, std::string>(std::unexpected(std::string("no dispatch")));
        });
    log::print_stdout("Sever listening on port " + text::decimal(settings_.port) + "\n");
    {
        std::scoped_lock lock(spares_mutex_);
        // To the threads waiting already, or queued for those still coming.
        for (const auto& loop : loops_)
            if (!hand_to_spare(loop.get()))
                handoffs_.push_back(loop.get());
    }
    if (supervise() == Ending::TimedOut) {
        std::int64_t cut = 0;
        for (const auto& loop : loops_)
            cut += std::max<std::int64_t>(0, loop->live() - loop->lingering());
        log::log(log::kError, "ERROR: Shutdown timeout reached; " + text::decimal(static_cast<std::uint64_t>(cut)) +
                                  (cut == 1 ? " response cut short\n" : " responses cut short\n"));
        // Requests still in service end with the process; the request lines
        // gathered so far go out first, unless a writer is stuck, when
        // another signal ends the wait.
        let_stop_signals_end_the_process(signals_.get());
        flush_all_lines(true);
        log::print_stdout("Shutting down.\n");
        ::_exit(0);
    }
    stop_threads();
    flush_all_lines(true);
    log::print_stdout("Shutting down.\n");
}

} // namespace brenvale::engine
