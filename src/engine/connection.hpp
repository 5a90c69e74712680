// The connection loop: one accepted connection served request after request.
//
// A connection is a small state machine, `Connection`, that a worker advances
// whenever its socket is ready: it reads and answers every request it can
// without waiting, then says what it waits for next (bytes of a head or of a
// body that a handler takes as it arrives, room to send the rest of an
// answer) and until when. Between those calls the connection holds no thread:
// the server parks it in an epoll set (event_loop.hpp); the tests drive one with
// poll (testing/connection_driver.hpp). A body that no handler read is
// dropped the same way after the answer, so that the next request can be
// read.
//
// Keep-alive: when the first request asks for it (the option "keep-alive" in
// its "Connection" list, in any letter case, and no "close") and the keep-alive timeout is at least a millisecond, the
// keep-alive phase starts. Its deadline counts from the end of the first
// request's handling and only limits the wait for the first byte of each
// further request; at most keep_alive_requests requests are served in all.
// Responses after the first carry "Connection: keep-alive". A request whose
// bytes are already buffered is served at once, in order (pipelining).
// Whether the connection stays open after a response is decided once, as its
// head goes out: a head that leaves past the deadline says "Connection:
// close" and the connection closes; one that left in time keeps it open, and
// when the deadline passes while the rest of that response is sent, the next
// request gets a keep-alive timeout from the end of the response.
//
// A connection that ends (closed or reset by the peer) before the first byte
// of a request ends silently; one that ends within a request logs why.
//
// Limits on a client stalled in the middle of a request (ConnectionLimits):
// a request head must be complete within head_timeout of its first byte (of
// the accept, for the first request); a body read or a response write that
// makes no progress for stall_timeout fails the request (a body receiver
// hears of it through its fail). Both end the connection with a level-1 log
// line, as does a head that the head memory's budget refuses or evicts; a
// request that cannot be parsed gets no answer, its error is logged and the
// connection closed.
//
// The deadlines count on the coarse monotonic clock (os/clock.hpp): they are
// seconds long, and a request would otherwise pay for several precise reads.
#pragma once

#include "http/head_memory.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"
#include "os/fd.hpp"
#include "engine/settings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brenvale::engine {

using Clock = std::chrono::steady_clock;

// What the engine calls to answer one parsed request: writes the whole
// response through the request's response operations, or fails with the error
// text, which closes the connection.
using Dispatch = std::function<std::expected<void, std::string>(http::Request&)>;

// start + span, or the clock's end where that would overflow (a keep-alive
// or shutdown timeout may be given as 2^64 - 1 seconds).
[[nodiscard]] Clock::time_point add_saturated(Clock::time_point start, std::chrono::nanoseconds span);

class Connection {
public:
    // What the connection waits for after advance().
    enum class Want : std::uint8_t {
        Read,  // bytes of a request (or the end of the stream)
        Write, // room in the socket for the rest of a file body
        Close, // nothing: the connection is done (its socket already closed)
    };
    struct Wait {
        Want want = Want::Close;
        Clock::time_point deadline; // for Read and Write
    };

    // `stream` is the accepted socket; a non-blocking one (set_nonblocking)
    // lets file bodies wait without a thread. `accepted` starts the first
    // request's head timeout.
    // A keep_alive_timeout of zero turns keep-alive off. With `head_memory`
    // (which outlives the connection) a head that outgrows its first block
    // grows within that memory's budget (http/head_memory.hpp).
    Connection(http::BufferedStream stream, std::shared_ptr<const Dispatch> dispatch,
               std::chrono::nanoseconds keep_alive_timeout, std::uint16_t keep_alive_requests, ConnectionLimits limits,
               Clock::time_point accepted, http::HeadMemory* head_memory = nullptr);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Serves what can be served without waiting for the client. Failures are
    // logged, never returned.
    [[nodiscard]] Wait advance();
    // The wait's deadline passed: closes the connection, logging a timed-out
    // head or body (an idle keep-alive connection closes silently).
    void expire();

    // True while it waits for a request or for the rest of a head, false
    // while it owes the rest of a response or reads a body a handler takes.
    [[nodiscard]] bool waiting_for_request() const {
        return phase_ != Phase::SendingBody && phase_ != Phase::ReceivingBody;
    }
    // The requests it has answered so far.
    [[nodiscard]] std::uint16_t served() const { return served_; }
    // True while, answered and shut for sending, it reads away an unread body.
    [[nodiscard]] bool lingering() const { return phase_ == Phase::Lingering; }
    // Where the request log gathers the lines of this connection's requests
    // (null: written at once).
    void set_line_buffer(log::LineBuffer* lines) { request_.log_lines = lines; }
    // From the moment `*stopping` is true, the connection closes after the
    // request in service instead of waiting for another.
    void set_stop_flag(const std::atomic<bool>* stopping) { stopping_ = stopping; }

    // Called with the socket right before the connection closes it (not
    // when the connection is destroyed with its socket still open).
    using CloseHook = void (*)(void* context, int fd);
    void set_close_hook(CloseHook hook, void* context) {
        close_hook_ = hook;
        close_context_ = context;
    }

    // The socket, -1 once closed.
    [[nodiscard]] int fd() const { return request_.stream.inner().fd(); }
    // False when the last read from the socket filled its buffer: bytes may
    // be queued that an edge-triggered poll would not report.
    [[nodiscard]] bool read_dry() const { return request_.stream.inner().read_dry(); }

private:
    enum class Phase : std::uint8_t {
        FirstHead,     // before the first request is complete
        Idle,          // keep-alive: nothing of the next request yet
        Head,          // keep-alive: part of the next head has arrived
        ReceivingBody, // a handler takes the request body as it arrives
        SendingBody,   // the rest of a response is owed
        DroppingBody,  // answered; dropping an unread body to reach the next request
        Lingering,     // answered and shut for sending; dropping an unread body
        Closed,
    };

    // How long a connection closing with a request body unread goes on
    // reading (and dropping) it, so that the client sees the answer.
    static constexpr std::chrono::seconds kLingerTime{2};

    Wait close();
    // Closes after a response: at once, or lingering when a request body
    // may still be arriving.
    Wait finish();
    Wait linger();
    Wait close_and_log(const std::string& text);
    // Parses and answers one request when its head is buffered whole.
    std::optional<Wait> serve_buffered();
    // True when the connection closes after the request just parsed, whatever
    // its handler does.
    [[nodiscard]] bool closes_after_this_request() const;
    // After the handler (and a body it took): sends what is pending, then
    // after_response.
    std::optional<Wait> after_dispatch();
    // Reads what has come of a body a handler takes; finishes it when whole.
    std::optional<Wait> receive_body();
    // The keep-alive decision after a complete response.
    std::optional<Wait> after_response();
    // Waits for the next request (or serves a pipelined one).
    std::optional<Wait> await_next_request();

    [[nodiscard]] bool stopping() const { return stopping_ && stopping_->load(std::memory_order_relaxed); }

    http::Request request_;
    std::shared_ptr<const Dispatch> dispatch_;
    const std::atomic<bool>* stopping_ = nullptr;
    CloseHook close_hook_ = nullptr;
    void* close_context_ = nullptr;
    std::chrono::nanoseconds keep_alive_timeout_;
    std::uint16_t keep_alive_requests_;
    ConnectionLimits limits_;
    Phase phase_ = Phase::FirstHead;
    std::uint16_t served_ = 0;
    bool keep_alive_ = false;
    Clock::time_point keep_alive_start_;
    Clock::time_point head_deadline_;
    Clock::time_point stall_deadline_;
    Clock::time_point linger_deadline_;
};

} // namespace brenvale::engine
