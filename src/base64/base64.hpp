// Base64 decoding (RFC 4648 section 4, the standard alphabet), as used for
// the credentials of HTTP Basic authentication.
//
// The decoder is lenient where RFC 4648 is strict:
//   - CR and LF are skipped wherever they stand (they still count towards
//     the length, which must be a multiple of 4);
//   - the first "=" ends the data, even in the middle of the input, and
//     nothing after it is read;
//   - a final group of a single sextet yields one byte (its six bits shifted
//     left by two).
// Pure function; safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brenvale::base64 {

// Decodes `text` into bytes (held in a std::string, exactly as long as the
// decoded data). Fails, returning nothing else, with:
//   "Base64 string length must be multiple of 4"  text.size() % 4 != 0;
//   "Unknown character to decode: '{c}'"         a byte outside the alphabet,
//                                               CR, LF and "=" is read before
//                                               the end of the data; {c} is
//                                               that character (all bytes of
//                                               a multi-byte UTF-8 character).
// The output is allocated once, at 3 * size / 4 less the padding count.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace brenvale::base64
