// Request: the record of one HTTP exchange on a connection.
//
// A Request owns its connection's buffered stream for the connection's life:
// Request::awaiting makes the record, read_next parses each request head into
// it in turn. The same record carries the response being built (`status`,
// `response_headers`) and the operations that write it (response.hpp). The
// body is not read by the parser; a handler that wants it hands the request
// a BodyReceiver, and the connection drops a body that no handler took.
//
// The request head is bounded: a request line or header line longer than
// kMaxLineBytes, more than kMaxHeaderLines header lines, or a head longer
// than kMaxHeadBytes ends the parse with an error, so one connection's memory
// cannot grow past these bounds. A failed parse leaves the stream to the
// caller, which closes the connection; nothing is written to the client.
//
// Header names are looked up byte for byte, except the two that delimit the
// body: "Content-Length" and "Transfer-Encoding" are recognised in any letter
// case, as every HTTP peer reads them, and the parse records the body's
// framing (RFC 9112 6.3). A request whose body cannot be delimited, or whose
// head is malformed in a way that peers would read differently (a version
// other than HTTP/1.x, a NUL or bare CR in a header value), still parses; its
// framing is Invalid with the status it must be answered with, and
// close_connection is set, since nothing after it on the connection can be
// trusted to start a request.
#pragma once

#include "http/header_map.hpp"
#include "http/stream.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvale::log {
class LineBuffer;
}

namespace brenvale::http {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Head, Patch, Connect, Options, Trace };

inline constexpr std::size_t kMethodCount = 9;

// "GET", "POST", ...: the text a method is parsed from and prints as.
[[nodiscard]] std::string_view method_text(Method method);

// The method whose text is exactly `token`; else the error text
// "Couldn't parse request method \"{token}\"".
[[nodiscard]] std::expected<Method, std::string> method_from_text(std::string_view token);

// Reads an HTTP version token: every "HTTP/" is removed, then the rest must be
// a decimal number (optional sign, digits with at most one dot, optional
// exponent) or inf, infinity, nan in any case. Gives the nearest float.
[[nodiscard]] std::expected<float, std::string> parse_version(std::string_view token);

// The version in plain decimal with the fewest digits that read back as the
// same float, ".0" added to whole numbers; "inf", "-inf", "NaN".
[[nodiscard]] std::string format_version(float version);

// The file-system path that a request path names under the working
// directory: the path without its first character, joined to the root and
// normalised lexically ("." and empty components vanish, ".." removes the
// previous one). Refuses a path that would climb above the root or that starts
// with a second "/".
[[nodiscard]] std::expected<std::string, std::string> map_under_root(std::string_view path);

// A body source for respond_stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to buffer.size() bytes; returns the count, 0 at the end.
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

class Request;

// What a handler that takes the request body as it arrives (an upload) hands
// the request: the file the body goes to, and what to do at its end.
class BodyReceiver {
public:
    virtual ~BodyReceiver() = default;
    // The open file the body is written to, from its current offset.
    [[nodiscard]] virtual int file_fd() const = 0;
    // The whole body is in the file: answers the request through its response
    // operations; an error text closes the connection.
    [[nodiscard]] virtual std::expected<void, std::string> finish(Request& request) = 0;
    // The most body bytes the file may take; a longer body fails, with
    // Request::body_over_limit() true. None by default.
    [[nodiscard]] virtual std::optional<std::uint64_t> body_limit() const { return std::nullopt; }
    // The body failed with `error` (an early end, a malformed chunk, a stall,
    // a failed write, the limit); the connection closes after it. Returns
    // true when it answered the request itself.
    virtual bool fail(Request& request, const std::string& error) {
        (void)request;
        (void)error;
        return false;
    }
};

// What one call of Request::read_body_nowait achieved.
struct BodyProgress {
    bool done = false;  // the body is consumed
    bool moved = false; // some of it was read
};

// How a request's body is delimited on the connection (RFC 9112 6.3).
struct BodyFraming {
    enum class Kind : std::uint8_t {
        None,    // neither Content-Length nor Transfer-Encoding: no body
        Length,  // Content-Length: exactly `length` bytes
        Chunked, // Transfer-Encoding: chunked (RFC 9112 7.1)
        Invalid, // the body cannot be delimited, or the head is refused: answer `status`, then close
    };
    Kind kind = Kind::None;
    std::uint64_t length = 0; // Length: the announced byte count
    std::uint16_t status = 0; // Invalid: 400; 501 for a transfer coding other than chunked; 505 for a version
};

// What one call of Request::send_pending achieved.
struct PendingProgress {
    bool done = false;  // the response is out (a file body may have ended early: sent < announced)
    bool moved = false; // some bytes went out
    std::uint64_t sent = 0;      // when done: the file body's bytes sent in all (0 without one)
    std::uint64_t announced = 0; // when done: the file body's announced length (0 without one)
};

class Request {
public:
    static constexpr std::size_t kMaxLineBytes = 8192;
    static constexpr std::size_t kMaxHeaderLines = 100;
    static constexpr std::size_t kMaxHeadBytes = 65536;
    // The longest unread request body that the connection loop reads and
    // drops to keep the connection open; a longer one closes it.
    static constexpr std::uint64_t kMaxDiscardedBody = 65536;

    // A record that owns `stream` and holds no request yet: read_next parses
    // the first request into it.
    [[nodiscard]] static Request awaiting(BufferedStream stream) { return Request(std::move(stream)); }
    // Parses the next request head on this record's connection in place,
    // reusing its storage; the previous exchange's fields are reset first. On
    // failure the error text is returned and the record keeps its stream (the
    // caller closes it). With the stream in head mode, a head that has not
    // arrived whole leaves stream.starved() true: the outcome is then
    // meaningless and the caller rewinds the stream to try again later.
    [[nodiscard]] std::expected<void, std::string> read_next();

    // Frees the storage of the path and the line buffer, and gives that of
    // the maps to this thread's pool, as a connection does while a head it
    // parsed in part waits for the rest.
    void release_parsed();
    // Empties the headers, parameters and response headers, and gives their
    // storage to this thread's pool (see HeaderMap::give_back), as a
    // connection does when it waits for its next request or closes.
    void give_back_maps();

    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    // The value of the "Content-Length" header (any letter case): an optional "+"
    // and decimal digits that fit 64 bits; anything else, or no header, is 0.
    // The body is read by body_framing(), not by this value.
    [[nodiscard]] std::uint64_t content_length() const;

    // The body's framing, decided by the parse from every "Content-Length"
    // and "Transfer-Encoding" line in any letter case:
    // - Both Transfer-Encoding and Content-Length: Invalid 400 (RFC 9112
    //   6.1, a sign of request smuggling).
    // - Transfer-Encoding: a comma-separated list of codings in any letter
    //   case, blanks around them allowed. Chunked when its codings, over all
    //   its lines, are exactly one "chunked" and nothing else; Invalid 501
    //   for any other coding; Invalid 400 for "chunked" named twice or with
    //   parameters, an empty or malformed list, or an HTTP/1.0 request
    //   (RFC 9112 6.1).
    // - Content-Length: Length with its value: an optional "+" and decimal
    //   digits that fit 64 bits; a comma list and repeated lines are accepted
    //   when every value is the same number. Anything else is Invalid 400.
    // - A header line that starts with white space (obsolete line folding,
    //   RFC 9112 5.2) or a framing header name followed by white space before
    //   its ":": Invalid 400.
    // - Neither header: None.
    // The head itself can make the request Invalid before its framing is
    // looked at; the parse then stops at the offending line:
    // - a version that is not "HTTP/" digit "." digit: Invalid 400; one of
    //   that form whose major version is not 1: Invalid 505 ("HTTP/1.2" and
    //   later 1.x are served as 1.1, RFC 9110 2.5);
    // - a header value holding a NUL or a CR that does not end its line:
    //   Invalid 400.
    // Invalid always sets close_connection.
    [[nodiscard]] const BodyFraming& body_framing() const { return framing_; }

    // True once no byte of this request's body is left on the connection:
    // read_body_nowait completed, or the framing announces no body (None,
    // Length 0). False for Invalid framing and after a failed read.
    [[nodiscard]] bool body_consumed() const { return body_ == BodyState::Consumed; }

    // Hands the body to `receiver`: whoever owns the connection feeds the
    // receiver's file with read_body_nowait as the body's bytes arrive and
    // then calls its finish (or fail); the handler returns without
    // answering. Nothing is read here, and it does not fail.
    [[nodiscard]] std::expected<void, std::string> receive_body(std::unique_ptr<BodyReceiver> receiver);
    // The receiver the body is owed to, if any; take_body_receiver hands it
    // over (to be wrapped and handed back with receive_body, or finished).
    [[nodiscard]] BodyReceiver* body_receiver() const { return receiver_.get(); }
    [[nodiscard]] std::unique_ptr<BodyReceiver> take_body_receiver() { return std::move(receiver_); }

    // Reads what has arrived of the body without waiting: into the open file
    // `file_fd`, at most `limit` body bytes (more fail with "request body
    // larger than the upload size limit" and body_over_limit() true), or
    // dropped when it is -1 (a chunked body then takes at most `limit` bytes
    // on the wire). The body is delimited as body_framing() says: Length
    // bytes as they are; Chunked decoded, chunk extensions and trailer fields
    // read and dropped, a chunk-size line bounded like a header line and the
    // trailer section like a head; None takes nothing. A Length body on a
    // socket is spliced into the file from kSpliceMinimum bytes on. Done once
    // the body is consumed (at once for a consumed one); not done, with
    // nothing failed, while the rest has not arrived (the caller waits for
    // the socket and calls again).
    // Failures: "failed to fill whole buffer" when the peer ends a Length
    // body early; "chunked body ended early", "malformed chunk size line",
    // "chunk size line longer than 8192 bytes", "chunk data not followed by
    // CRLF", "malformed trailer line", "trailer line longer than 8192 bytes",
    // "more than 100 trailer lines", "trailer section longer than 65536
    // bytes", "chunked body longer than the limit" (dropped) for a chunked
    // one; "request body framing is invalid" for Invalid framing or a body
    // that failed before (nothing is read); the receive's or the write's
    // text. Bytes already written stay in the file; the body then counts as
    // failed and close_connection is set.
    [[nodiscard]] std::expected<BodyProgress, std::string> read_body_nowait(int file_fd, std::uint64_t limit);
    // False when the connection cannot drop an unread body to get to the
    // next request: a Length body longer than `limit`, Invalid framing, a
    // failed read, or a client that waits for a 100 that was not sent.
    [[nodiscard]] bool body_droppable(std::uint64_t limit) const;
    // True when the body failed for passing read_body_nowait's limit.
    [[nodiscard]] bool body_over_limit() const { return reading_.over_limit; }

    // True for an HTTP/1.1 request that announces a body and sent
    // "Expect: 100-continue" (the expectation compared in any letter case,
    // RFC 9110 10.1.1; the header name too, 5.1).
    [[nodiscard]] bool expects_continue() const;
    // True once send_continue wrote the interim response.
    [[nodiscard]] bool continue_sent() const { return continue_sent_; }
    // True while the client waits for a 100 that was not sent and its body is
    // unread: it has most likely not sent the body, so the connection cannot
    // be drained and must close after the response.
    [[nodiscard]] bool awaits_continue() const {
        return !continue_sent_ && body_ == BodyState::Unread && expects_continue();
    }
    // Writes "HTTP/1.1 100 Continue\r\n\r\n" when expects_continue(), the
    // body is still unread and no 100 went out yet; otherwise writes nothing.
    // A handler calls it right before reading the body (or receive_body).
    // With may_defer_output, what the socket does not take at once is left
    // pending, and the connection sends it before it reads the body. Fails
    // with the write's error text.
    [[nodiscard]] std::expected<void, std::string> send_continue();

    // The file-system path that `path` names under the working directory
    // (map_under_root).
    [[nodiscard]] std::expected<std::string, std::string> local_path() const { return map_under_root(path); }

    // Response operations (response.cpp).

    // Inserts or replaces response header `name`.
    void set_header(std::string_view name, std::string_view value) { response_headers.insert_or_assign(name, value); }
    // Writes the status line, the response headers and the empty line.
    [[nodiscard]] std::expected<void, std::string> send_head();
    // Sets "Content-Length" to body.size(), then writes the head and the body.
    [[nodiscard]] std::expected<void, std::string> respond_bytes(std::string_view body);
    // Sets "Content-Length" to body.size(), then writes the head and the
    // body as respond_bytes does; what the socket cannot take at once is kept
    // by moving the string, not by copying it.
    [[nodiscard]] std::expected<void, std::string> respond_owned(std::string body);
    // Writes the head, then the source's bytes until it ends. A failing source
    // ends the body early and the operation still succeeds.
    [[nodiscard]] std::expected<void, std::string> respond_stream(std::unique_ptr<ByteSource> source);
    // Writes the head, then `length` bytes of the open file `file_fd` from
    // `offset` (sendfile). Never sends more than `length`; when the file ends
    // first the body is short, close_connection is set and the count of body
    // bytes sent is returned. With may_defer_output, what the socket cannot
    // take at once, and what is past file_bytes_per_call, is left pending (on
    // a duplicate of the descriptor) and `length` is returned. `content`,
    // when given, is the file's bytes from its start as read when it was
    // opened: a body within them is taken from there, not read from the file.
    [[nodiscard]] std::expected<std::uint64_t, std::string> respond_file(int file_fd, std::uint64_t offset,
                                                                         std::uint64_t length,
                                                                         const std::string* content = nullptr);
    // True while part of the response is still owed to the client: the rest
    // of a head or a body that the socket could not take, a file body, a
    // source not yet at its end.
    [[nodiscard]] bool has_pending() const { return pending_.active || pending_body.has_value(); }
    // Sends more of what is pending without waiting for the socket, in order:
    // the head and text body, the file body, then the source. One call sends
    // at most file_bytes_per_call bytes of a file and kSourceBytesPerCall of
    // a source, so that a large body read by a fast client shares its thread
    // with the loop's other connections. A file that ends before the
    // announced length completes the body short and sets close_connection; a
    // failed send sets it too and gives the error text.
    static constexpr std::size_t kSourceBytesPerCall = 1 << 20;
    // What one call sends of a file body at most: on loopback, a few tenths
    // of a millisecond of the loop's time.
    static constexpr std::uint64_t kFileBytesPerCall = 2 << 20;
    [[nodiscard]] std::expected<PendingProgress, std::string> send_pending();
    // The HTML error page for the current status.
    [[nodiscard]] std::string error_page() const;

    BufferedStream stream;
    Method method = Method::Get;
    std::string path;
    HeaderMap params{HeaderMap::Keys::Exact};
    HeaderMap headers;
    float version = 1.1f;
    std::uint16_t status = 200;
    HeaderMap response_headers;
    // Set when the connection must not serve further requests: a body went
    // out shorter than announced, or without an announced length (its end is
    // the end of the connection).
    bool close_connection = false;
    // Set by the connection loop before dispatch, read as the head goes out,
    // where the connection decides whether it stays open after this response:
    // a head that goes out at or after `open_until`, with no further request
    // bytes buffered, closes the connection (close_connection is set, and the
    // head says "Connection: close").
    std::chrono::steady_clock::time_point open_until = std::chrono::steady_clock::time_point::max();
    // Set by the connection loop (on a non-blocking socket) when a response
    // may leave what the socket cannot take at once pending, for
    // send_pending, instead of waiting for the client to read it. Without it
    // every writing operation waits until its response is out.
    bool may_defer_output = false;
    // With may_defer_output: the most of a file body that respond_file and
    // one send_pending send. The rest is pending, and the connection waits
    // for room again, which a socket with room reports at once.
    std::uint64_t file_bytes_per_call = kFileBytesPerCall;

    // Where the request log gathers this request's lines: the buffer of the
    // event loop that serves the connection, written after the loop's wake.
    // Null when the connection has no loop: each line is written at once.
    log::LineBuffer* log_lines = nullptr;

    // The rest of a file body still owed to the client.
    struct PendingBody {
        os::UniqueFd file;          // a descriptor of its own, so the file stays open
        std::uint64_t offset = 0;
        std::uint64_t left = 0;
        std::uint64_t announced = 0; // the whole body's length
        std::uint64_t sent = 0;      // body bytes sent so far
    };
    std::optional<PendingBody> pending_body;

private:
    enum class BodyState : std::uint8_t { Unread, Consumed, Failed };

    explicit Request(BufferedStream s) : stream(std::move(s)) {}
    void body_failed();
    // Ends the parse with a request that is answered `status` and closes.
    void refuse(std::uint16_t status);
    void reset_exchange();
    // The status line, the response headers and the empty line, into `head`.
    void build_head(std::string& head) const;
    void prepare_head();

    // What the writing operations left for send_pending, besides pending_body.
    struct PendingOutput {
        bool active = false;
        std::size_t head_left = 0; // bytes at the end of head_ not yet sent
        std::string text;          // a body from bytes
        std::size_t text_sent = 0;
        std::unique_ptr<ByteSource> source;
        std::unique_ptr<char[]> chunk; // the source's bytes being sent
        std::size_t chunk_size = 0;
        std::size_t chunk_sent = 0;
    };
    [[nodiscard]] bool defers() const { return may_defer_output && stream.inner().nonblocking(); }
    // Sends the head (from head_) with `body` as far as the socket takes them
    // now, keeping the rest in pending_; `owned` is moved into pending_.text
    // when given, else the unsent part of `body` is copied there.
    std::expected<void, std::string> send_or_keep(std::string_view body, std::string* owned);

    // One CRLF-ended line of a chunked body into line_ (without the CRLF),
    // never waiting: false while it has not arrived whole.
    std::expected<bool, std::string> chunk_line_nowait(std::uint64_t limit, std::string_view too_long,
                                                       std::string_view malformed);
    // Bytes of a body read as they come: written to `file_fd` or dropped.
    std::expected<void, std::string> take_body_bytes(int file_fd, std::string_view bytes);
    std::expected<BodyProgress, std::string> read_length_nowait(int file_fd, std::uint64_t limit);
    std::expected<BodyProgress, std::string> read_chunked_nowait(int file_fd, std::uint64_t limit);
    void end_body_reading();

    // The state of a body read as it comes (read_body_nowait).
    enum class ChunkState : std::uint8_t { SizeLine, Data, DataEnd, Trailer };
    struct BodyReading {
        std::uint64_t received = 0; // Length: bytes taken so far
        ChunkState chunk = ChunkState::SizeLine;
        std::uint64_t chunk_left = 0;
        std::uint64_t taken = 0; // Chunked: bytes taken on the wire
        std::uint64_t stored = 0; // Chunked: body bytes written to the file
        bool over_limit = false;
        std::size_t trailer_bytes = 0;
        std::size_t trailer_lines = 0;
        bool splice_refused = false;
        std::unique_ptr<char[]> scratch; // reads from the socket
        os::UniqueFd pipe_in;            // the splice's pipe
        os::UniqueFd pipe_out;
        std::size_t pipe_size = 0;
    };
    BodyReading reading_;
    std::unique_ptr<BodyReceiver> receiver_;
    PendingOutput pending_;
    BodyFraming framing_;
    BodyState body_ = BodyState::Consumed;
    bool continue_sent_ = false;
    std::string line_; // reused for the request line, every header line and chunk-size line
    std::string head_; // reused for the response head
};

} // namespace brenvale::http
