// The configuration records shared by the whole server, their defaults and
// their text rendering.
//
// ServerConfig is built once at start-up from the defaults, the configuration
// file and the command line (later wins) and only read afterwards.
#pragma once

#include "handler/header_rules.hpp"
#include "workers/pool.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvale::app {

// A span of time as whole seconds and nanoseconds (below 1 000 000 000).
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const Duration&, const Duration&) = default;

    // The duration in nanoseconds, saturated at the largest count.
    [[nodiscard]] std::chrono::nanoseconds saturated_nanoseconds() const;
    // Whole milliseconds, the fraction dropped, saturated.
    [[nodiscard]] std::uint64_t whole_millis() const;

    // Seconds as a float or double, rounded to the nearest nanosecond. Fails
    // for a negative, NaN or infinite value or one of 2^64 seconds or more.
    [[nodiscard]] static std::optional<Duration> from_seconds(double seconds);
};

// "5s", "1.5s", "2.5ms", "400µs", "0ns": the largest unit that leaves a whole
// part of at least one, with every significant fractional digit.
[[nodiscard]] std::string render_duration(Duration d);

// n_workers (16), max_jobs (absent), incoming_buf_size (absent): the worker
// pool's own record.
using PoolConfig = workers::PoolConfig;

struct ServerConfig {
    std::uint16_t port = 80;
    // The address the listener binds: an IPv4 or IPv6 literal or a host name,
    // resolved at start-up; "::0" is every interface (IPv6 and mapped IPv4).
    std::string bind = "::0";
    PoolConfig pool_conf;
    Duration keep_alive_timeout;
    std::uint16_t keep_alive_requests = 10000;
    std::optional<std::string> log_file;
    // POST and DELETE have no handler: they are answered 403.
    bool read_only = false;
    // How long requests in service may run on after SIGTERM or SIGINT.
    Duration shutdown_timeout{10, 0};
    // The largest request body an upload stores, in bytes; none by default.
    std::optional<std::uint64_t> max_upload_size;
    // Host names a listener on a loopback address answers besides the
    // loopback names and literals (compared in any letter case, any port).
    std::vector<std::string> allowed_hosts;
    // Headers added to file answers by path ("headers" in the configuration
    // file), in the file's order.
    handler::HeaderRules header_rules;
};

// The multi-line rendering: "ServerConfig {", one "field: value," line per
// field indented four spaces deeper, "}" at the record's own indentation.
[[nodiscard]] std::string render(const ServerConfig& config);
[[nodiscard]] std::string render(const PoolConfig& config);

} // namespace brenvale::app
