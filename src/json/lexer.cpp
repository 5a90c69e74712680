/*
 * Turns UTF-8 text into tokens in one forward pass, and maps spans back to lines and columns. Both
 * jobs walk the text with the same Cursor, so a position worked out later from a span agrees with
 * the one a lexer error prints. The main loop notes where a character starts, consumes it, chooses
 * the token from it and lets a helper consume the rest. The first error ends the pass and drops
 * the tokens gathered so far.
 */
#include "json/lexer.hpp"

#include "text/decimal.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "json/detail/cursor.hpp"

#include <new>
#include <string>

namespace brenvale::json {

namespace {

using detail::Cursor;
using text::is_alphabetic;
using text::is_numeric;

// Writes the position into the message and leaves fpos empty, so to_string adds no prefix of its
// own. There is no colon after the bracket here, unlike in to_string.
Error located(std::uint64_t line, std::uint64_t col, std::string_view msg) {
    std::string out;
    out.reserve(msg.size() + 24);
    out += '[';
    text::append_decimal(out, line);
    out += ':';
    text::append_decimal(out, col);
    out += "] ";
    out += msg;
    return Error{std::move(out), std::nullopt};
}

// Consumes the rest of a string after its opening quote. A backslash escapes
// exactly the next character, whatever it is. False if the text ends first.
bool skip_string(Cursor& cur) noexcept {
    while (!cur.at_end()) {
        const char32_t c = cur.next();
        if (c == U'"')
            return true;
        // The escaped character is consumed without a look at it. In "a\"b" the inner quote
        // therefore does not end the string, and in "a\\" the second backslash does not escape the
        // closing quote.
        if (c == U'\\') {
            if (cur.at_end())
                return false;
            cur.next();
        }
    }
    return false;
}

// Consumes a block comment after its "/*". False if the text ends first.
bool skip_block_comment(Cursor& cur) noexcept {
    while (!cur.at_end()) {
        if (cur.next() == U'*' && cur.peek() == U'/') {
            cur.next();
            return true;
        }
    }
    return false;
}

void skip_numeric(Cursor& cur) noexcept {
    while (!cur.at_end() && is_numeric(cur.peek()))
        cur.next();
}

std::expected<std::vector<Token>, Error> tokenize_text(std::string_view text) {
    std::vector<Token> tokens;
    Cursor cur(text);
    while (!cur.at_end()) {
        // Offset, line and column are taken before next(), so that spans and error positions point
        // at the token's first character.
        const std::size_t start = cur.offset();
        const std::uint64_t line = cur.line();
        const std::uint64_t col = cur.col();
        const char32_t c = cur.next();
        // Call this only after the whole token is consumed: the length is the distance from start
        // to the cursor's present offset.
        auto emit = [&](TokenKind kind) { tokens.push_back(Token{Span{start, cur.offset() - start}, kind}); };
        switch (c) {
        case U'\t':
        case U'\r':
        case U' ':
        case U'\n':
            continue;
        case U'[':
            emit(TokenKind::OpenBracket);
            continue;
        case U']':
            emit(TokenKind::CloseBracket);
            continue;
        case U'{':
            emit(TokenKind::OpenBrace);
            continue;
        case U'}':
            emit(TokenKind::CloseBrace);
            continue;
        case U',':
            emit(TokenKind::Comma);
            continue;
        case U'.':
            emit(TokenKind::Dot);
            continue;
        case U'-':
            emit(TokenKind::Minus);
            continue;
        case U'+':
            emit(TokenKind::Plus);
            continue;
        case U':':
            emit(TokenKind::Colon);
            continue;
        case U'"':
            if (!skip_string(cur))
                return std::unexpected(located(line, col, "Unterminated string"));
            emit(TokenKind::String);
            continue;
        case U'/':
            if (cur.peek() == U'/') {
                // The line feed is left in place; the main loop then skips it as white space.
                while (!cur.at_end() && cur.peek() != U'\n')
                    cur.next();
                continue;
            }
            if (cur.peek() == U'*') {
                cur.next();
                if (!skip_block_comment(cur))
                    return std::unexpected(located(line, col, "Non terminated comment block."));
                continue;
            }
            return std::unexpected(Error{"Unexpected character", std::nullopt});
        default:
            break;
        }
        // A dot joins the number only when a digit follows it: "1.5.2" gives Number "1.5", Dot,
        // Number "2", and "1." gives Number, Dot.
        if (is_numeric(c)) {
            skip_numeric(cur);
            // "." is one byte, so the fraction's first digit starts one byte on.
            if (cur.peek() == U'.' && is_numeric(cur.peek(1))) {
                cur.next();
                skip_numeric(cur);
            }
            emit(TokenKind::Number);
            continue;
        }
        if (is_alphabetic(c)) {
            // Digits continue a word, so "true1" is one unknown keyword and not True followed by a
            // Number.
            while (!cur.at_end() && (is_alphabetic(cur.peek()) || is_numeric(cur.peek())))
                cur.next();
            const std::string_view word = text.substr(start, cur.offset() - start);
            if (word == "false") {
                emit(TokenKind::False);
            } else if (word == "true") {
                emit(TokenKind::True);
            } else if (word == "null") {
                emit(TokenKind::Null);
            } else {
                std::string msg = "Unknown keyword '";
                msg += word;
                msg += '\'';
                return std::unexpected(Error{std::move(msg), std::nullopt});
            }
            continue;
        }
        std::string msg = "Unexpected character [";
        text::append_utf8(msg, c);
        msg += ']';
        return std::unexpected(located(line, col, msg));
    }
    return tokens;
}

} // namespace

std::expected<std::vector<Token>, Error> tokenize(std::string_view text) {
    try {
        return tokenize_text(text);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error{"Out of memory", std::nullopt});
    }
}

FilePosition file_position(Span span, std::string_view text) noexcept {
    Cursor cur(text);
    const std::uint64_t start = span.offset;
    // A sum beyond 64 bits is clamped. Offset 1 with length UINT64_MAX would wrap to 0; clamped,
    // it makes the second loop run to the end of the text.
    const std::uint64_t end = span.len > UINT64_MAX - span.offset ? UINT64_MAX : span.offset + span.len;
    FilePosition pos;
    // Both loops advance by whole characters, so an offset inside a multi-byte character moves on
    // to the next one. The walk starts at the beginning of the text, so its cost grows with the
    // offset.
    while (!cur.at_end() && cur.offset() < start)
        cur.next();
    pos.start_line = cur.line();
    pos.start_col = cur.col();
    while (!cur.at_end() && cur.offset() < end)
        cur.next();
    pos.end_line = cur.line();
    pos.end_col = cur.col();
    return pos;
}

} // namespace brenvale::json
