// Settings: what the engine is told by the program that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brenvale::engine {

// The limits on a client stalled in the middle of a request.
struct ConnectionLimits {
    // A request head must be complete within this time of its first byte
    // (of the accept, for the first request).
    std::chrono::milliseconds head_timeout{60'000};
    // A body read or a response write that makes no progress for this long
    // fails the request.
    std::chrono::milliseconds stall_timeout{60'000};
};

struct Settings {
    // The address the listener binds: an IPv4 or IPv6 literal or a host name,
    // resolved at start-up; "::0" is every interface (IPv6 and mapped IPv4).
    std::string bind = "::0";
    std::uint16_t port = 80;
    // Threads that serve: one event loop per usable CPU, at most one less
    // than this (so that one thread is a spare) unless it is 1, and the rest
    // spares that take over a loop blocked in one request. So it bounds the
    // requests in service at once (at least one).
    std::uint16_t n_workers = 16;
    // Zero (or less than a millisecond) turns keep-alive off.
    std::chrono::nanoseconds keep_alive_timeout{0};
    std::uint16_t keep_alive_requests = 10000;
    // Bytes that all unfinished request heads together may hold beyond
    // their first blocks (http/head_memory.hpp).
    std::size_t head_memory_budget = std::size_t{64} << 20;
    // How long requests in service may run on after SIGTERM or SIGINT.
    std::chrono::nanoseconds shutdown_timeout{std::chrono::seconds(10)};
    ConnectionLimits limits;
    // How the loops share the listening port: one listener in every loop's
    // epoll set, woken one loop at a time (EPOLLEXCLUSIVE), or one listener
    // per loop bound with SO_REUSEPORT, between which the kernel spreads the
    // connections by their addresses.
    enum class Accept : std::uint8_t { SharedExclusive, ReusePort };
    Accept accept = Accept::SharedExclusive;
    // Event loops to run; 0: one per usable CPU. Still bounded by n_workers
    // as above.
    std::uint16_t loops = 0;
};

} // namespace brenvale::engine
