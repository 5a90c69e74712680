// UTF-8 validation shared by everything that accepts text from the network:
// the request line reader, the Basic-auth parser and the URL decoder.
//
// The rules are those of the Unicode Standard (chapter 3, table 3-7): no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// On failure the error text names the first bad sequence the way the
// Unicode Standard's "maximal subpart" practice delimits it:
//   "invalid utf-8 sequence of {n} bytes from index {i}"
//       {n} (1 to 3) is the longest prefix at {i} that could start a valid
//       sequence, at least 1;
//   "incomplete utf-8 byte sequence from index {i}"
//       the input ends inside a sequence that could still have been valid.
// Both functions are pure and safe on any thread. ASCII runs are skipped
// eight bytes at a time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brenvale::url {

// True when `bytes` is well-formed UTF-8. Never allocates.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Succeeds when `bytes` is well-formed UTF-8; otherwise returns one of the
// two error texts above for the first bad sequence. Allocates only on failure.
[[nodiscard]] std::expected<void, std::string> validate_utf8(std::string_view bytes);

} // namespace brenvale::url
