#include "engine/connection.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace brenvale::engine {
namespace {

void log_error(const std::string& text) {
    log::log(log::kError, "ERROR: " + text + "\n");
}

// RFC 9110 7.6.1: "Connection" is a list of options, compared in any letter
// case ("Keep-Alive" from ab, "keep-alive, Upgrade" from browsers). "close"
// in the list wins over "keep-alive" (RFC 9112 9.6).
bool asks_keep_alive(const http::Request& request) {
    const std::string* value = request.headers.find("Connection");
    return value && text::list_has_token(*value, "keep-alive") && !text::list_has_token(*value, "close");
}

bool asks_close(const http::Request& request) {
    const std::string* value = request.headers.find("Connection");
    return value && text::list_has_token(*value, "close");
}

// "60 s", or "300 ms" for a span that is not whole seconds.
std::string span_text(std::chrono::milliseconds span) {
    const auto ms = static_cast<std::uint64_t>(span.count());
    return ms % 1000 == 0 ? text::decimal(ms / 1000) + " s" : text::decimal(ms) + " ms";
}

// A head can only have become complete, or overlong, if a line ended or the
// last line grew past the line bound since the last parse.
bool head_may_be_decided(std::string_view head, std::size_t new_bytes) {
    std::string_view fresh = head.substr(head.size() - new_bytes);
    if (std::memchr(fresh.data(), '\n', fresh.size()) != nullptr)
        return true;
    std::size_t last_lf = head.rfind('\n');
    std::size_t line = last_lf == std::string_view::npos ? head.size() : head.size() - last_lf - 1;
    return line > http::Request::kMaxLineBytes;
}

} // namespace

Clock::time_point add_saturated(Clock::time_point start, std::chrono::nanoseconds span) {
    if (span >= Clock::time_point::max() - start)
        return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(span);
}

ConnectionLimits ConnectionLimits::from_environment() {
    ConnectionLimits limits;
    if (const char* value = std::getenv("BRENVALE_STALL_TIMEOUT_MS")) {
        std::uint32_t ms = 0;
        std::string_view text(value);
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec == std::errc() && ptr == text.data() + text.size() && ms > 0)
            limits.head_timeout = limits.stall_timeout = std::chrono::milliseconds(ms);
    }
    return limits;
}

Connection::Connection(http::BufferedStream stream, std::shared_ptr<const Dispatch> dispatch,
                       std::chrono::nanoseconds keep_alive_timeout, std::uint16_t keep_alive_requests,
                       ConnectionLimits limits, Clock::time_point accepted)
    : request_(http::Request::awaiting(std::move(stream))), dispatch_(std::move(dispatch)),
      // Keep-alive needs a timeout of at least a millisecond.
      keep_alive_timeout_(keep_alive_timeout < std::chrono::milliseconds(1) ? std::chrono::nanoseconds(0)
                                                                             : keep_alive_timeout),
      keep_alive_requests_(keep_alive_requests), limits_(limits),
      head_deadline_(add_saturated(accepted, limits.head_timeout)) {}

Connection::Wait Connection::close() {
    if (close_hook_ && request_.stream.inner().fd() >= 0)
        close_hook_(close_context_, request_.stream.inner().fd());
    request_.stream.inner().close();
    phase_ = Phase::Closed;
    return Wait{Want::Close, {}};
}

Connection::Wait Connection::close_and_log(const std::string& text) {
    Wait w = close(); // close before logging
    log_error(text);
    return w;
}

Connection::Wait Connection::advance() {
    for (;;) {
        std::optional<Wait> wait;
        switch (phase_) {
        case Phase::Closed:
            return Wait{Want::Close, {}};
        case Phase::SendingBody: {
            auto progress = request_.send_pending_body();
            if (!progress)
                return close_and_log(progress.error());
            if (!progress->done) {
                if (progress->moved)
                    stall_deadline_ = add_saturated(Clock::now(), limits_.stall_timeout);
                return Wait{Want::Write, stall_deadline_};
            }
            if (progress->sent < progress->announced)
                log_error(request_.path + ": file ended after " + text::decimal(progress->sent) + " of " +
                          text::decimal(progress->announced) + " announced bytes; closing the connection");
            wait = after_response();
            break;
        }
        case Phase::FirstHead:
        case Phase::Idle:
        case Phase::Head:
            wait = serve_buffered();
            break;
        case Phase::Lingering:
            return linger();
        }
        if (wait)
            return *wait;
    }
}

std::optional<Connection::Wait> Connection::serve_buffered() {
    http::BufferedStream& stream = request_.stream;
    const bool partial = !stream.head_bytes().empty() && phase_ != Phase::Idle;
    if (partial) {
        // Part of the head is here already: read what has come since, and
        // parse again only when that can decide the head, so that a head
        // dribbled byte by byte is not parsed once per byte.
        auto n = stream.append_nowait();
        if (!n && n.error().would_block())
            return Wait{Want::Read, head_deadline_};
        if (n && *n > 0 && !head_may_be_decided(stream.head_bytes(), *n))
            return Wait{Want::Read, head_deadline_};
        stream.rewind_head();
    } else {
        stream.begin_head();
    }

    auto parsed = request_.read_next();
    if (stream.starved()) {
        stream.rewind_head();
        if (stream.head_bytes().empty()) {
            if (phase_ == Phase::FirstHead)
                return Wait{Want::Read, head_deadline_};
            // Nothing of the next request yet: wait for it without a buffer.
            stream.end_head();
            stream.release_if_empty();
            return Wait{Want::Read, add_saturated(keep_alive_start_, keep_alive_timeout_)};
        }
        if (phase_ == Phase::Idle) {
            // The first byte of this request has arrived: its head has its
            // own time from now on.
            phase_ = Phase::Head;
            head_deadline_ = add_saturated(Clock::now(), limits_.head_timeout);
        }
        return Wait{Want::Read, head_deadline_};
    }
    const bool nothing_arrived = stream.head_bytes().empty();
    stream.end_head();
    if (!parsed) {
        // A peer that closes (or fails) while idle between requests ends the
        // connection silently.
        if (phase_ == Phase::Idle && nothing_arrived)
            return close();
        return close_and_log(parsed.error());
    }

    // Say "Connection: close" on a response after which the connection is
    // known to close (RFC 9112 9.6); a kept-alive one echoes "keep-alive",
    // on the first response too for HTTP/1.0, whose client otherwise reads
    // the answer as the connection's last (RFC 9112 9.3).
    if (closes_after_this_request()) {
        request_.close_connection = true;
        request_.set_header("Connection", "close");
    } else if (keep_alive_ || request_.version < 1.1f) {
        request_.set_header("Connection", "keep-alive");
    }
    request_.may_defer_body = stream.inner().nonblocking();
    if (auto r = (*dispatch_)(request_); !r)
        return close_and_log(r.error());
    ++served_;
    if (request_.pending_body) {
        phase_ = Phase::SendingBody;
        stall_deadline_ = add_saturated(Clock::now(), limits_.stall_timeout);
        return Wait{Want::Write, stall_deadline_};
    }
    return after_response();
}

bool Connection::closes_after_this_request() const {
    if (stopping())
        return true; // the server stops: this is the last request
    if (!keep_alive_)
        return !asks_keep_alive(request_) || keep_alive_timeout_.count() == 0 || keep_alive_requests_ <= 1;
    if (asks_close(request_) || served_ + 1 >= keep_alive_requests_)
        return true;
    // Past the deadline, only a request already buffered would still be served.
    return request_.stream.buffered() == 0 && Clock::now() >= add_saturated(keep_alive_start_, keep_alive_timeout_);
}

Connection::Wait Connection::finish() {
    if (request_.body_consumed() || request_.stream.inner().fd() < 0)
        return close();
    // The client may still be sending a body the server never read. Closing
    // now would reset the connection, and a client that sends its whole body
    // before reading would lose the answer (RFC 9112 9.6): shut the sending
    // side, so that the answer ends with a FIN, and read and drop what comes
    // for a while before closing.
    ::shutdown(request_.stream.inner().fd(), SHUT_WR);
    phase_ = Phase::Lingering;
    linger_deadline_ = add_saturated(Clock::now(), kLingerTime);
    return linger();
}

Connection::Wait Connection::linger() {
    char sink[16384];
    for (;;) {
        auto n = request_.stream.inner().read_nowait(std::span<char>(sink, sizeof sink));
        if (n && *n > 0)
            continue;
        if (!n && n.error().would_block() && Clock::now() < linger_deadline_)
            return Wait{Want::Read, linger_deadline_};
        return close(); // the end of the stream, a failure, or time is up
    }
}

std::optional<Connection::Wait> Connection::after_response() {
    if (stopping())
        return finish();
    if (!keep_alive_) {
        if (!asks_keep_alive(request_) || keep_alive_timeout_.count() == 0 || request_.close_connection)
            return finish();
        keep_alive_ = true;
        keep_alive_start_ = Clock::now();
    } else if (asks_close(request_) || request_.close_connection) {
        return finish();
    }
    if (served_ >= keep_alive_requests_)
        return finish();
    // A body that the handler left unread is read and dropped here, so that
    // its bytes are never taken for the next request; a large one (or one
    // whose client waits for a 100 that never came) ends the connection.
    if (!request_.body_consumed() && !request_.discard_body(http::Request::kMaxDiscardedBody))
        return finish();
    phase_ = Phase::Idle;
    if (request_.stream.buffered() > 0)
        return std::nullopt; // a pipelined request: served at once
    const Clock::time_point deadline = add_saturated(keep_alive_start_, keep_alive_timeout_);
    if (Clock::now() >= deadline)
        return finish();
    request_.stream.release_if_empty();
    return Wait{Want::Read, deadline};
}

void Connection::expire() {
    const Phase phase = phase_;
    close();
    switch (phase) {
    case Phase::FirstHead:
    case Phase::Head:
        log_error("request head not complete within " + span_text(limits_.head_timeout));
        break;
    case Phase::SendingBody:
        log_error(os::os_error_text(ETIMEDOUT));
        break;
    case Phase::Idle:
    case Phase::Lingering:
    case Phase::Closed:
        break;
    }
}

namespace {

// Waits on the connection's socket as `wait` says; false when its deadline
// passed first.
bool wait_on_socket(int fd, const Connection::Wait& wait) {
    const short events = wait.want == Connection::Want::Read ? POLLIN : POLLOUT;
    for (;;) {
        auto now = Clock::now();
        if (now >= wait.deadline)
            return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - now).count();
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the next step meets the failure and ends
    }
}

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

} // namespace

void serve_connection(ConnectionJob job) {
    const ConnectionLimits limits = ConnectionLimits::from_environment();
    const auto accepted = Clock::now();
    int flags = ::fcntl(job.socket.get(), F_GETFL);
    http::HttpStream socket = http::HttpStream::tcp(std::move(job.socket));
    if (flags >= 0 && ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) == 0)
        socket.set_nonblocking(limits.stall_timeout);
    Connection connection(http::BufferedStream(std::move(socket)), std::move(job.dispatch), job.keep_alive_timeout,
                          job.keep_alive_requests, limits, accepted);
    drive(connection);
}

void serve_stream(http::BufferedStream stream, const Dispatch& dispatch, std::chrono::nanoseconds keep_alive_timeout,
                  std::uint16_t keep_alive_requests) {
    // The caller keeps the dispatch alive for the whole call.
    std::shared_ptr<const Dispatch> borrowed(std::shared_ptr<const Dispatch>(), &dispatch);
    Connection connection(std::move(stream), std::move(borrowed), keep_alive_timeout, keep_alive_requests,
                          ConnectionLimits::from_environment(), Clock::now());
    drive(connection);
}

} // namespace brenvale::engine
