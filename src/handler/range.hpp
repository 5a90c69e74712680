// Byte ranges (RFC 9110 14): one "bytes" range per request, with a first
// position and an optional last one. Suffix ranges and lists are not
// understood: "bytes=-500" is an error, and in "bytes=0-1,5-6" the malformed
// last position is dropped, so the range runs to the end of the file.
#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvale::handler {

struct RangeSpec {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> last; // inclusive; absent: to the end
    friend bool operator==(const RangeSpec&, const RangeSpec&) = default;
};

// The bytes [start, end) of a file.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Sets "Accept-Ranges: bytes" on every request.
void accept_ranges(http::Request& request);

// Parses a "Range" value. Errors: "Unknown unit", "Missing range",
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::expected<RangeSpec, std::string> parse_range(std::string_view value);

// Applies the request's "Range" header (already known to be present, value
// `value`) to a file of `size` bytes whose "Content-Length" is set: either 206
// with "Content-Length" and "Content-Range", or 416 with nothing else. Returns
// the range, or the parser's error text.
[[nodiscard]] std::expected<ByteRange, std::string> apply_range(http::Request& request, std::string_view value,
                                                                std::uint64_t size);

} // namespace brenvale::handler
