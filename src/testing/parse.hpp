// Test support: a request head parsed from a stream the way the connection
// reads it (Request::awaiting, then read_next), for tests of what a handler or
// the response writer does with a parsed request.
#pragma once

#include "http/request.hpp"

#include <expected>
#include <string>

namespace brenvale::testing {

// The first request on `stream`, or the parser's error text.
[[nodiscard]] inline std::expected<http::Request, std::string> parse_request(http::BufferedStream stream) {
    http::Request request = http::Request::awaiting(std::move(stream));
    if (auto parsed = request.read_next(); !parsed)
        return std::unexpected(std::move(parsed.error()));
    return request;
}

// The first request of `raw`, read from memory.
[[nodiscard]] inline std::expected<http::Request, std::string> parse_request(std::string raw) {
    return parse_request(http::BufferedStream(http::HttpStream::memory(std::move(raw))));
}

} // namespace brenvale::testing
