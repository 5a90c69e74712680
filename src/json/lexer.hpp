// brenvale::json — lexer of the configuration file's JSON dialect.
//
// `tokenize` splits a whole UTF-8 text into a flat sequence of tokens. A token
// is a byte span of the caller's text plus a kind; nothing is copied or
// converted. Besides the JSON punctuation the lexer knows ".", "-" and "+" as
// tokens of their own (numbers have no sign and no exponent), and it skips
// white space (tab, CR, LF, space), line comments and block comments.
#pragma once

#include "json/error.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace brenvale::json {

// A byte range of the source text: `offset` of the first byte, `len` bytes.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;

    friend bool operator==(const Span&, const Span&) = default;
};

// The kind of a token; the numeric values 0 to 13 follow this order.
enum class TokenKind : std::uint8_t {
    OpenBracket,  // [
    CloseBracket, // ]
    OpenBrace,    // {
    CloseBrace,   // }
    Comma,        // ,
    Dot,          // .
    Minus,        // -
    Plus,         // +
    Colon,        // :
    String,       // both quotation marks and the raw content between them
    Number,       // digits with an optional fraction
    False,
    True,
    Null,
};

// One lexical element: where it stands in the text, and what it is.
struct Token {
    Span span;
    TokenKind kind = TokenKind::Null;

    friend bool operator==(const Token&, const Token&) = default;
};

// Splits `text` into tokens in source order. An empty text, or one holding
// only white space and comments, gives an empty sequence. Stops at the first
// error; lexer errors never carry `fpos`, their position (if any) is part of
// the message as "[{line}:{col}] {msg}":
//   "[l:c] Unterminated string"            (at the opening quote)
//   "[l:c] Non terminated comment block."  (at the "/")
//   "Unexpected character"                 ("/" followed by neither "/" nor "*")
//   "Unknown keyword '{word}'"             (a word other than true, false, null)
//   "[l:c] Unexpected character [{c}]"     (any other character starting no token)
// Numbers are ASCII digits or non-ASCII characters of category Nd, Nl or No;
// words start with an ASCII letter or an Alphabetic character. The text should
// be valid UTF-8; each byte of an ill-formed sequence reads as one U+FFFD.
[[nodiscard]] std::expected<std::vector<Token>, Error> tokenize(std::string_view text);

// Position of `span` in `text`, counting characters from the start of the
// text with the rule of `FilePosition`. A span reaching past the text is cut
// at its end.
[[nodiscard]] FilePosition file_position(Span span, std::string_view text) noexcept;

} // namespace brenvale::json
