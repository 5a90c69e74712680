// Byte ranges (RFC 9110 14): one "bytes" range per request, a first position
// with an optional last one, or a suffix ("bytes=-500", the last 500 bytes).
// Lists are not understood: in "bytes=0-1,5-6" the malformed last position is
// dropped, so the range runs to the end of the file. A value that cannot be
// parsed at all is ignored (RFC 9110 14.2): the whole file is answered.
#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvale::handler {

// Numbers too large for 64 bits read as the largest one, which lies past the
// end of every file.
struct RangeSpec {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> last;   // inclusive; absent: to the end
    std::optional<std::uint64_t> suffix; // "-N": the last N bytes; start and last unused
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
// "cannot parse integer from empty string" (no first position and no suffix
// length), "invalid digit found in string".
[[nodiscard]] std::expected<RangeSpec, std::string> parse_range(std::string_view value);

// Applies the request's "Range" header (already known to be present, value
// `value`) to a file of `size` bytes whose "Content-Length" is set: either 206
// with "Content-Length" and "Content-Range", or 416 with nothing else. A last
// position at or past the end reads as the end (RFC 9110 14.1.2); a suffix
// at least as long as the file is the whole file; a suffix of 0, any range
// of an empty file, a first position at or past the end and a last position
// before the first are 416. Returns the range; nothing, leaving the request
// unchanged, for a value that parse_range refuses.
[[nodiscard]] std::optional<ByteRange> apply_range(http::Request& request, std::string_view value, std::uint64_t size);

} // namespace brenvale::handler
