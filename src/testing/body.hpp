// Test support: a request body read the way the connection reads it, with
// Request::read_body_nowait, for tests that hold a parsed request outside a
// connection (in-memory exchanges, a request parsed from a test socket):
// taken into a file or dropped, fed to a handler's BodyReceiver, or dropped
// after the answer when no handler took it.
#pragma once

#include "http/request.hpp"

#include <poll.h>

#include <expected>
#include <limits>
#include <memory>
#include <string>

namespace brenvale::testing {

// Reads the rest of `request`'s body into `file_fd` (-1 drops it), at most
// `limit` bytes as read_body_nowait counts them, calling read_body_nowait
// until the body is done or fails. Between calls that took nothing it waits
// for the socket to become readable; an in-memory stream never needs to wait
// (its end fails the body), so a call there that takes nothing and is not
// done is reported. Fails with read_body_nowait's text, or with "no body
// bytes for 10 s" when a socket stays silent that long (the test's peer
// stopped sending; the connection would fail the body at its stall limit).
[[nodiscard]] inline std::expected<void, std::string> take_body(http::Request& request, int file_fd,
                                                                std::uint64_t limit) {
    for (;;) {
        auto progress = request.read_body_nowait(file_fd, limit);
        if (!progress)
            return std::unexpected(std::move(progress.error()));
        if (progress->done)
            return {};
        if (progress->moved)
            continue;
        const int fd = request.stream.inner().fd();
        if (fd < 0)
            return std::unexpected("an in-memory body stopped without its end");
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1)
            return std::unexpected("no body bytes for 10 s");
    }
}

// Feeds the body to the receiver that the handler handed the request
// (Request::receive_body), as the connection does, then finishes it, or
// fails it when the body fails; a failure that the receiver's fail does not
// answer is returned as its text. Without a receiver nothing happens.
[[nodiscard]] inline std::expected<void, std::string> deliver_body(http::Request& request) {
    http::BodyReceiver* taker = request.body_receiver();
    if (!taker)
        return {};
    auto taken = take_body(request, taker->file_fd(),
                           taker->body_limit().value_or(std::numeric_limits<std::uint64_t>::max()));
    std::unique_ptr<http::BodyReceiver> receiver = request.take_body_receiver();
    if (!taken) {
        if (receiver->fail(request, taken.error()))
            return {};
        return std::unexpected(std::move(taken.error()));
    }
    return receiver->finish(request);
}

// Drops a body the handler left unread, as the connection does after an
// answer that keeps the connection open: a body the connection could not
// drop (too long, undelimited, held back for a 100) is left, and the
// connection closes instead. A failed drop sets close_connection.
inline void drop_unread_body(http::Request& request) {
    if (request.close_connection || request.body_consumed() ||
        !request.body_droppable(http::Request::kMaxDiscardedBody))
        return;
    (void)take_body(request, -1, http::Request::kMaxDiscardedBody);
}

// Dispatches `request` with `dispatch` (a route table's, say), then delivers
// its body to the receiver the handler handed it and drops a body left
// unread, as the connection does with what a handler leaves.
template <class Dispatch>
[[nodiscard]] std::expected<void, std::string> serve_request(const Dispatch& dispatch, http::Request& request) {
    auto result = dispatch(request);
    if (result)
        result = deliver_body(request);
    if (result)
        drop_unread_body(request);
    return result;
}

} // namespace brenvale::testing
