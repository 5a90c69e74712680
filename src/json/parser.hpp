// brenvale::json — parser of the configuration file's JSON dialect.
//
// `parse` turns the tokens of `tokenize` into one `JsonValue` by recursive
// descent. Compared with RFC 8259, numbers have no sign and no exponent,
// strings keep their text exactly as written (escape sequences are not
// decoded), comments are allowed, a trailing comma can be allowed, and tokens
// after the first complete value are ignored.
#pragma once

#include "json/error.hpp"
#include "json/lexer.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace brenvale::json {

// Nesting bound that holds whatever `max_depth` says, so that no text can
// exhaust the stack: a value inside more than this many open Arrays and
// Objects fails with "Max depth reached".
inline constexpr std::uint32_t max_nesting = 512;

struct ParseOptions {
    // The largest number of open Arrays and Objects around a value that is
    // still parsed (an empty container one level deeper is accepted).
    std::uint32_t max_depth = UINT32_MAX;
    // Accept a comma before "]" or "}" (and, in Objects, runs of commas).
    bool allow_trailing_comma = false;
};

// Parses one value from `tokens`, the result of `tokenize(text)`. On failure
// returns the first error; located errors carry the `file_position` of the
// last token consumed before the failure. Messages:
//   "Max depth reached", "Unknown token", "Unclosed '['", "Unclosed '{'",
//   "Expected comma after element", "Trailing comma on list",
//   "Trailing comma in object", "Expected STRING", "Expected ':'"  (located);
//   "Index should be valid when calling peek" (a located error with no token
//   consumed yet, or tokens ending right after a comma in an Array) and
//   "invalid float literal" (a Number of non-ASCII digits)  (not located).
// Numbers too large for a double become infinity. The result owns copies of
// all texts; `text` and `tokens` may be released once it returns.
[[nodiscard]] std::expected<JsonValue, Error> parse(std::string_view text, std::span<const Token> tokens,
                                                    ParseOptions options);

} // namespace brenvale::json
