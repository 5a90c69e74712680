#include "engine/connection.hpp"

#include "log/line_buffer.hpp"
#include "log/logger.hpp"
#include "os/clock.hpp"
#include "os/error.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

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

Connection::Connection(http::BufferedStream stream, std::shared_ptr<const Dispatch> dispatch,
                       std::chrono::nanoseconds keep_alive_timeout, std::uint16_t keep_alive_requests,
                       ConnectionLimits limits, Clock::time_point accepted, http::HeadMemory* head_memory)
    : request_(http::Request::awaiting(std::move(stream))), dispatch_(std::move(dispatch)),
      // Keep-alive needs a timeout of at least a millisecond.
      keep_alive_timeout_(keep_alive_timeout < std::chrono::milliseconds(1) ? std::chrono::nanoseconds(0)
                                                                            : keep_alive_timeout),
      keep_alive_requests_(keep_alive_requests), limits_(limits),
      head_deadline_(add_saturated(accepted, limits.head_timeout)) {
    if (head_memory)
        request_.stream.set_head_memory(head_memory);
}

Connection::Wait Connection::close() {
    if (close_hook_ && request_.stream.inner().fd() >= 0)
        close_hook_(close_context_, request_.stream.inner().fd());
    request_.stream.close();
    request_.give_back_maps();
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
            auto progress = request_.send_pending();
            if (!progress)
                return close_and_log(progress.error());
            if (!progress->done) {
                if (progress->moved)
                    stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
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
        case Phase::ReceivingBody:
            wait = receive_body();
            break;
        case Phase::DroppingBody: {
            auto dropped = request_.read_body_nowait(-1, http::Request::kMaxDiscardedBody);
            if (!dropped)
                return finish();
            if (!dropped->done) {
                if (dropped->moved)
                    stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
                return Wait{Want::Read, stall_deadline_};
            }
            wait = await_next_request();
            break;
        }
        case Phase::Lingering:
            return linger();
        }
        if (wait)
            return *wait;
    }
}

std::optional<Connection::Wait> Connection::serve_buffered() {
    http::BufferedStream& stream = request_.stream;
    if (stream.evicted())
        return close_and_log("request head closed: unfinished request heads past the memory budget");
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
    if (stream.refused())
        return close_and_log("request head refused: unfinished request heads past the memory budget");
    // An eviction that came during the parse ended the stream under it: the
    // head it read is not one the client finished.
    if (stream.evicted())
        return close_and_log("request head closed: unfinished request heads past the memory budget");
    if (stream.starved()) {
        stream.rewind_head();
        if (stream.head_bytes().empty()) {
            // Nothing of the request yet: wait for it without a buffer.
            stream.end_head();
            stream.release_if_empty();
            if (phase_ == Phase::FirstHead)
                return Wait{Want::Read, head_deadline_};
            return Wait{Want::Read, add_saturated(keep_alive_start_, keep_alive_timeout_)};
        }
        // What was parsed of the partial head is parsed again once more has
        // come; until then it holds no memory besides the head's bytes.
        request_.release_parsed();
        if (phase_ == Phase::Idle) {
            // The first byte of this request has arrived: its head has its
            // own time from now on.
            phase_ = Phase::Head;
            head_deadline_ = add_saturated(os::coarse_now(), limits_.head_timeout);
        }
        return Wait{Want::Read, head_deadline_};
    }
    const bool nothing_arrived = stream.head_bytes().empty();
    stream.end_head();
    if (!parsed) {
        // A peer that closes (or resets) before the first byte of a request,
        // the first one included, ends the connection silently: nothing went
        // wrong (a browser's pre-connect, a health check, a port scan).
        if ((phase_ == Phase::Idle || phase_ == Phase::FirstHead) && nothing_arrived)
            return close();
        return close_and_log(parsed.error());
    }

    // Say "Connection: close" on a response after which the connection is
    // known to close (RFC 9112 9.6); a kept-alive one echoes "keep-alive",
    // on the first response too for HTTP/1.0, whose client otherwise reads
    // the answer as the connection's last (RFC 9112 9.3). What depends on the
    // time is decided as the head goes out (prepare_head).
    if (closes_after_this_request()) {
        request_.close_connection = true;
        request_.set_header("Connection", "close");
    } else if (keep_alive_) {
        request_.set_header("Connection", "keep-alive");
        request_.open_until = add_saturated(keep_alive_start_, keep_alive_timeout_);
    } else if (request_.version < 1.1f) {
        // The keep-alive phase starts after this response: no deadline can
        // pass before its head goes out.
        request_.set_header("Connection", "keep-alive");
    }
    request_.may_defer_output = stream.inner().nonblocking();
    auto answered = (*dispatch_)(request_);
    if (request_.log_lines) {
        // An answer after which the connection ends (closed, or shut for
        // sending while an unread body lingers): its request line goes out
        // before the client can see that end, not with the rest of the
        // wake. Kept-alive answers wait for the loop's batch.
        const std::string* connection = request_.response_headers.find("Connection");
        if (request_.close_connection || (connection && *connection == "close"))
            (void)request_.log_lines->flush(false);
    }
    if (!answered)
        return close_and_log(answered.error());
    ++served_;
    if (request_.body_receiver()) {
        // The handler takes the body as it comes: read what is here, then
        // wait for the rest like for a head.
        phase_ = Phase::ReceivingBody;
        stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
        return std::nullopt;
    }
    return after_dispatch();
}

std::optional<Connection::Wait> Connection::after_dispatch() {
    if (request_.has_pending()) {
        phase_ = Phase::SendingBody;
        stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
        return Wait{Want::Write, stall_deadline_};
    }
    return after_response();
}

std::optional<Connection::Wait> Connection::receive_body() {
    if (request_.has_pending()) {
        // The rest of an interim "100 Continue": the client holds the body
        // back until it has it.
        auto sent = request_.send_pending();
        if (!sent) {
            std::unique_ptr<http::BodyReceiver> receiver = request_.take_body_receiver();
            receiver->fail(request_, sent.error());
            return after_dispatch();
        }
        if (!sent->done) {
            if (sent->moved)
                stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
            return Wait{Want::Write, stall_deadline_};
        }
    }
    http::BodyReceiver& taker = *request_.body_receiver();
    auto received =
        request_.read_body_nowait(taker.file_fd(), taker.body_limit().value_or(std::numeric_limits<std::uint64_t>::max()));
    if (!received) {
        // The receiver may answer (the body ended early, a chunk was
        // malformed); the connection closes after it.
        std::unique_ptr<http::BodyReceiver> receiver = request_.take_body_receiver();
        receiver->fail(request_, received.error());
        return after_dispatch();
    }
    if (!received->done) {
        if (received->moved)
            stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
        return Wait{Want::Read, stall_deadline_};
    }
    std::unique_ptr<http::BodyReceiver> receiver = request_.take_body_receiver();
    if (auto r = receiver->finish(request_); !r)
        return close_and_log(r.error());
    return after_dispatch();
}

bool Connection::closes_after_this_request() const {
    if (stopping())
        return true; // the server stops: this is the last request
    if (!keep_alive_)
        return !asks_keep_alive(request_) || keep_alive_timeout_.count() == 0 || keep_alive_requests_ <= 1;
    return asks_close(request_) || served_ + 1 >= keep_alive_requests_;
}

Connection::Wait Connection::finish() {
    if (request_.body_consumed() || request_.stream.inner().fd() < 0)
        return close();
    // The client may still be sending a body the server never read. Closing
    // now would reset the connection, and a client that sends its whole body
    // before reading would lose the answer (RFC 9112 9.6): shut the sending
    // side, so that the answer ends with a FIN, and read and drop what comes
    // for a while before closing.
    request_.stream.inner().shut_for_sending();
    phase_ = Phase::Lingering;
    linger_deadline_ = add_saturated(os::coarse_now(), kLingerTime);
    return linger();
}

Connection::Wait Connection::linger() {
    char sink[16384];
    for (;;) {
        auto n = request_.stream.inner().read_nowait(std::span<char>(sink, sizeof sink));
        if (n && *n > 0)
            continue;
        if (!n && n.error().would_block() && os::coarse_now() < linger_deadline_)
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
        keep_alive_start_ = os::coarse_now();
    } else if (asks_close(request_) || request_.close_connection) {
        return finish();
    }
    if (served_ >= keep_alive_requests_)
        return finish();
    // A body that the handler left unread is read and dropped as it comes,
    // so that its bytes are never taken for the next request; a large one
    // (or one whose client waits for a 100 that never came) ends the
    // connection.
    if (!request_.body_consumed()) {
        if (!request_.body_droppable(http::Request::kMaxDiscardedBody))
            return finish();
        phase_ = Phase::DroppingBody;
        stall_deadline_ = add_saturated(os::coarse_now(), limits_.stall_timeout);
        return std::nullopt;
    }
    return await_next_request();
}

std::optional<Connection::Wait> Connection::await_next_request() {
    phase_ = Phase::Idle;
    if (request_.stream.buffered() > 0)
        return std::nullopt; // a pipelined request: served at once
    Clock::time_point deadline = add_saturated(keep_alive_start_, keep_alive_timeout_);
    if (const auto now = os::coarse_now(); now >= deadline) {
        // The head went out in time and kept the connection open, and the
        // deadline passed while the rest was sent: the promise holds, and the
        // next request gets a keep-alive timeout from the end of this answer.
        keep_alive_start_ = now;
        deadline = add_saturated(now, keep_alive_timeout_);
    }
    request_.stream.release_if_empty();
    request_.give_back_maps();
    return Wait{Want::Read, deadline};
}

void Connection::expire() {
    const Phase phase = phase_;
    if (phase == Phase::ReceivingBody) {
        // The receiver hears of the stall (and may log and answer it) while
        // the socket is still open.
        std::unique_ptr<http::BodyReceiver> receiver = request_.take_body_receiver();
        receiver->fail(request_, os::os_error_text(ETIMEDOUT));
    }
    close();
    switch (phase) {
    case Phase::FirstHead:
    case Phase::Head:
        log_error("request head not complete within " + span_text(limits_.head_timeout));
        break;
    case Phase::SendingBody:
        log_error(os::os_error_text(ETIMEDOUT));
        break;
    case Phase::ReceivingBody:
    case Phase::DroppingBody:
        break;
    case Phase::Idle:
    case Phase::Lingering:
    case Phase::Closed:
        break;
    }
}

} // namespace brenvale::engine
