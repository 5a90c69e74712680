// Settings: what the engine is told by the program that runs it.
#pragma once

#include "workers/pool.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brenvale::engine {

struct Settings {
    // The address the listener binds: an IPv4 or IPv6 literal or a host name,
    // resolved at start-up; "::0" is every interface (IPv6 and mapped IPv4).
    std::string bind = "::0";
    std::uint16_t port = 80;
    workers::PoolConfig pool;
    // Zero (or less than a millisecond) turns keep-alive off.
    std::chrono::nanoseconds keep_alive_timeout{0};
    std::uint16_t keep_alive_requests = 10000;
    // Bytes that all unfinished request heads together may hold beyond
    // their first blocks (http/head_memory.hpp).
    std::size_t head_memory_budget = std::size_t{64} << 20;
    // How long requests in service may run on after SIGTERM or SIGINT.
    std::chrono::nanoseconds shutdown_timeout{std::chrono::seconds(10)};
};

} // namespace brenvale::engine
