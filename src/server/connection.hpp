// The connection loop: one accepted connection served request after request.
//
// The first request may take any time to arrive. When it asks for keep-alive
// ("Connection: keep-alive", exact case) and the keep-alive timeout is at least
// a millisecond, the keep-alive phase starts: its deadline counts from the end
// of the first request's handling and only limits the wait for the first byte
// of each further request, and at most keep_alive_requests requests are served
// in all. Responses after the first carry "Connection: keep-alive". A request
// that cannot be parsed gets no answer; its error is logged and the connection
// closed.
#pragma once

#include "http/stream.hpp"
#include "os/fd.hpp"
#include "server/config.hpp"
#include "server/handler/route_table.hpp"

#include <cstdint>
#include <memory>

namespace brenvale::server {

// The unit of work handed to the pool for one accepted connection. Owns its
// socket: destroying the job, run or not, closes it.
struct ConnectionJob {
    Duration keep_alive_timeout;
    os::UniqueFd socket;
    std::shared_ptr<const handler::RouteTable> route_table;
    std::uint16_t keep_alive_requests = 0;
};

// Serves the job's connection to its end. Failures are logged, never returned.
void serve_connection(ConnectionJob job);

// The same loop over any buffered stream (the tests use in-memory streams).
void serve_stream(http::BufferedStream stream, const handler::RouteTable& table, Duration keep_alive_timeout,
                  std::uint16_t keep_alive_requests);

} // namespace brenvale::server
