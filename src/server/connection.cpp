#include "server/connection.hpp"

#include "log/logger.hpp"

#include <chrono>

namespace brenvale::server {
namespace {

using Clock = std::chrono::steady_clock;

void log_error(const std::string& text) {
    log::log(log::kError, "ERROR: " + text + "\n");
}

bool asks_keep_alive(const http::Request& request) {
    const std::string* value = request.headers.find("Connection");
    return value && *value == "keep-alive";
}

bool asks_close(const http::Request& request) {
    const std::string* value = request.headers.find("Connection");
    return value && *value == "close";
}

// Waits until the next request may start: bytes or the end of stream on the
// socket itself (bytes already buffered wait for further bytes, as a peek at
// the socket would). False when the deadline passed, the peer closed or the
// wait failed: the connection then ends silently.
bool wait_for_next_request(http::BufferedStream& stream, std::chrono::nanoseconds remaining) {
    // Round up to whole milliseconds, as a receive timeout would.
    auto wait = std::chrono::milliseconds(http::timeout_millis(remaining));
    auto ready = stream.inner().wait_readable(wait);
    if (!ready || !*ready)
        return false;
    if (stream.buffered() == 0) {
        // Nothing is buffered: the read the parser would make first happens
        // here, and tells an arrived request from a closed connection.
        auto filled = stream.fill_if_empty();
        return filled && *filled > 0;
    }
    char byte;
    auto peeked = stream.inner().peek(std::span<char>(&byte, 1));
    return peeked && *peeked > 0;
}

} // namespace

void serve_stream(http::BufferedStream stream, const handler::RouteTable& table, Duration keep_alive_timeout,
                  std::uint16_t keep_alive_requests) {
    auto parsed = http::Request::parse(std::move(stream));
    if (!parsed) {
        log_error(parsed.error());
        return;
    }
    http::Request request = std::move(*parsed);
    if (auto r = table.dispatch(request); !r) {
        { http::Request closing = std::move(request); } // close before logging
        log_error(r.error());
        return;
    }
    if (!asks_keep_alive(request) || keep_alive_timeout.whole_millis() == 0 || request.close_connection)
        return;

    const auto start = Clock::now();
    const std::chrono::nanoseconds timeout = keep_alive_timeout.saturated_nanoseconds();
    std::uint16_t served = 1;
    for (;;) {
        auto elapsed = Clock::now() - start;
        if (elapsed >= timeout || served >= keep_alive_requests)
            return;
        if (!wait_for_next_request(request.stream, timeout - elapsed))
            return;
        auto next = http::Request::parse_next(std::move(request));
        if (!next) {
            log_error(next.error());
            return;
        }
        request = std::move(*next);
        request.set_header("Connection", "keep-alive");
        if (auto r = table.dispatch(request); !r) {
            { http::Request closing = std::move(request); }
            log_error(r.error());
            return;
        }
        ++served;
        if (asks_close(request) || request.close_connection)
            return;
    }
}

void serve_connection(ConnectionJob job) {
    // The job's handle keeps the table alive for the whole connection.
    std::shared_ptr<const handler::RouteTable> table = std::move(job.route_table);
    serve_stream(http::BufferedStream(http::HttpStream::tcp(std::move(job.socket))), *table, job.keep_alive_timeout,
                 job.keep_alive_requests);
}

} // namespace brenvale::server
