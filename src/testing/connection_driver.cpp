/*
 * Runs a single connection to its end on the calling thread, with poll in place of an event loop.
 * serve_socket makes the socket non-blocking and builds the connection; drive then alternates
 * between advancing it and waiting for the readiness it asked for, until it wants to close or its
 * deadline passes.
 */
#include "testing/connection_driver.hpp"

#include "http/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>

namespace brenvale::testing {
namespace {

using engine::Clock;
using engine::Connection;

// Waits on the connection's socket as `wait` says; false when its deadline
// passed first.
bool wait_on_socket(int fd, const Connection::Wait& wait) {
    const short events = wait.want == Connection::Want::Read ? POLLIN : POLLOUT;
    for (;;) {
        // Read again on each pass, so an interrupted poll does not extend the deadline.
        auto now = Clock::now();
        if (now >= wait.deadline)
            return false;
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would make the loop spin.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - now).count();
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the next step meets the failure and ends
    }
}

} // namespace

void drive(Connection& connection) {
    for (;;) {
        Connection::Wait wait = connection.advance();
        if (wait.want == Connection::Want::Close)
            return;
        if (!wait_on_socket(connection.fd(), wait)) {
            connection.expire();
            return;
        }
    }
}

void serve_socket(os::UniqueFd socket, std::shared_ptr<const engine::Dispatch> dispatch,
                  std::chrono::nanoseconds keep_alive_timeout, std::uint16_t keep_alive_requests,
                  engine::ConnectionLimits limits) {
    // Taken first, so that setup time counts as part of the connection's time.
    const auto accepted = Clock::now();
    int flags = ::fcntl(socket.get(), F_GETFL);
    http::HttpStream stream = http::HttpStream::tcp(std::move(socket));
    // The stream is told it is non-blocking only if the flag was really set.
    if (flags >= 0 && ::fcntl(stream.fd(), F_SETFL, flags | O_NONBLOCK) == 0)
        stream.set_nonblocking(limits.stall_timeout);
    Connection connection(http::BufferedStream(std::move(stream)), std::move(dispatch), keep_alive_timeout,
                          keep_alive_requests, limits, accepted);
    drive(connection);
}

} // namespace brenvale::testing
