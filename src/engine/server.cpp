#include "engine/server.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "engine/connection.hpp"
#include "engine/poller.hpp"
#include "text/decimal.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brenvale::engine {
namespace {

// Resolves `host` and binds the first address that binds and listens.
std::expected<os::UniqueFd, std::string> bind_listener(const std::string& host, std::uint16_t port) {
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
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        os::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) {
            error = os::os_error_text(errno);
            continue;
        }
        // Lets the server start again on its port while connections of an
        // earlier run linger in TIME_WAIT; a port held by a listening process
        // still fails to bind.
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            error = os::os_error_text(errno);
            continue;
        }
        ::freeaddrinfo(found);
        return fd;
    }
    ::freeaddrinfo(found);
    return std::unexpected(error);
}

void log_job_failure(std::string_view message) {
    std::string line = "ERROR: ";
    line.append(message);
    line += '\n';
    log::log(log::kError, line);
}

} // namespace

Server::Server(workers::WorkerPool pool, Settings settings, os::UniqueFd listener)
    : pool_(std::move(pool)), settings_(std::move(settings)), listener_(std::move(listener)) {}

Server::~Server() {
    listener_.reset();
    pool_.reset();
    dispatch_.reset();
}

std::expected<Server, std::string> Server::create(const Settings& settings) {
    auto listener = bind_listener(settings.bind, settings.port);
    if (!listener)
        return std::unexpected("Could not bind to port " + text::decimal(settings.port) + ": " + listener.error());
    // SIGTERM and SIGINT stop the server through the poller's signalfd: they
    // are blocked here, before the workers start, so that every thread
    // inherits the mask and no thread takes the default action.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    auto pool = workers::WorkerPool::create(settings.pool, log_job_failure);
    if (!pool)
        return std::unexpected("Error initializing thread pool");
    return Server(std::move(*pool), settings, std::move(*listener));
}

void Server::set_dispatch(Dispatch dispatch) {
    dispatch_ = std::make_shared<const Dispatch>(std::move(dispatch));
}

std::uint16_t Server::bound_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

bool Server::loopback_only() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family != AF_INET6)
        return false;
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

void Server::run() && {
    auto dispatch = dispatch_ ? std::move(dispatch_) : std::make_shared<const Dispatch>([](http::Request&) {
        return std::expected<void, std::string>(std::unexpected(std::string("no dispatch")));
    });
    auto poller = Poller::create(std::move(listener_), *pool_, std::move(dispatch), settings_,
                                 ConnectionLimits::from_environment());
    if (!poller) {
        log::print_stderr("ERROR: " + poller.error() + "\n");
        return;
    }
    log::print_stdout("Sever listening on port " + text::decimal(settings_.port) + "\n");
    const Poller::Ending ending = (*poller)->run();
    log::print_stdout("Shutting down.\n");
    if (ending == Poller::Ending::TimedOut) {
        // Requests still in service at the shutdown timeout end with the
        // process; every request line written so far is already out (the
        // request log writes each line as it comes).
        ::_exit(0);
    }
}

} // namespace brenvale::engine
