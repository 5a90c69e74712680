// Request: the record of one HTTP exchange on a connection.
//
// Request::parse reads a request line and header lines from a buffered
// connection stream and returns a Request that owns the stream from then on.
// The same record carries the response being built (`status`,
// `response_headers`) and the operations that write it (response.hpp). The
// body is not read by the parser; a handler that wants it calls read_body.
//
// The request head is bounded: a request line or header line longer than
// kMaxLineBytes, more than kMaxHeaderLines header lines, or a head longer
// than kMaxHeadBytes ends the parse with an error, so one connection's memory
// cannot grow past these bounds. A failed parse destroys the stream with it,
// which closes the connection; nothing is written to the client.
#pragma once

#include "http/header_map.hpp"
#include "http/stream.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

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

// A byte sink for read_body.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Writes every byte or fails with an error text.
    [[nodiscard]] virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
};

// A body source for respond_stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to buffer.size() bytes; returns the count, 0 at the end.
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

class Request {
public:
    static constexpr std::size_t kMaxLineBytes = 8192;
    static constexpr std::size_t kMaxHeaderLines = 100;
    static constexpr std::size_t kMaxHeadBytes = 65536;

    // Parses one request head from `stream`. On failure the stream is
    // destroyed (closing a socket) and the error text returned.
    [[nodiscard]] static std::expected<Request, std::string> parse(BufferedStream stream);
    // Parses the next request on the connection of `previous`: its stream,
    // buffered bytes included, moves on; its storage is reused.
    [[nodiscard]] static std::expected<Request, std::string> parse_next(Request&& previous);

    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    // The value of "Content-Length": an optional "+" and decimal digits that
    // fit 64 bits; anything else, or no header, is 0.
    [[nodiscard]] std::uint64_t content_length() const;

    // Copies exactly content_length() body bytes into `sink`, in chunks of
    // `chunk` bytes (the last one shorter). An early end of stream fails with
    // "failed to fill whole buffer"; chunks already copied stay written.
    [[nodiscard]] std::expected<void, std::string> read_body(BodySink& sink, std::size_t chunk = 1024);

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
    // Writes the head, then the source's bytes until it ends. A failing source
    // ends the body early and the operation still succeeds.
    [[nodiscard]] std::expected<void, std::string> respond_stream(ByteSource& source);
    // Writes the head, then `length` bytes of the open file `file_fd` from
    // `offset` (sendfile). Never sends more than `length`; when the file ends
    // first the body is short, close_connection is set and the count of body
    // bytes sent is returned.
    [[nodiscard]] std::expected<std::uint64_t, std::string> respond_file(int file_fd, std::uint64_t offset,
                                                                         std::uint64_t length);
    // The HTML error page for the current status.
    [[nodiscard]] std::string error_page() const;

    BufferedStream stream;
    Method method = Method::Get;
    std::string path;
    HeaderMap params;
    HeaderMap headers;
    float version = 1.1f;
    std::uint16_t status = 200;
    HeaderMap response_headers;
    // Different for every request parsed on this thread: lets the steps of
    // one exchange tell their own notes from an earlier exchange's.
    std::uint64_t exchange_id = 0;
    // Set when the connection must not serve further requests: a body went
    // out shorter than announced, or without an announced length (its end is
    // the end of the connection).
    bool close_connection = false;

private:
    explicit Request(BufferedStream s) : stream(std::move(s)) {}
    static std::expected<Request, std::string> parse_into(Request request);
    std::expected<void, std::string> build_head(std::string& head) const;
    void close_if_unframed();

    std::string line_; // reused for the request line and every header line
    std::string head_; // reused for the response head
};

} // namespace brenvale::http
