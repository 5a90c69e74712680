// Character cursor over UTF-8 text with the line/column rule shared by the
// lexer's messages and `file_position`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvale::json::detail {

inline constexpr char32_t replacement_character = 0xFFFD;

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Decodes the character that starts at p[0] (n >= 1 bytes available). The text
// is meant to be valid UTF-8; a byte that does not start a well-formed sequence
// (Unicode 15, table 3-7) decodes as U+FFFD of length 1, so that bad input
// still moves the cursor forward and never reads past the end.
inline Decoded decode_utf8(const unsigned char* p, std::size_t n) noexcept {
    const unsigned b0 = p[0];
    if (b0 < 0x80)
        return {b0, 1};
    constexpr Decoded bad{replacement_character, 1};
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1))
            return bad;
        return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2))
            return bad;
        return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2) || !cont(3))
            return bad;
        return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                                      (p[3] & 0x3Fu)),
                4};
    }
    return bad;
}

// Appends the UTF-8 form of a scalar value.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads text one scalar value at a time, counting the byte offset, the line
// (from 0) and the column: +1 per character, and a line feed moves to the next
// line with the column at 1. Carriage return is an ordinary character.
class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    [[nodiscard]] bool at_end() const noexcept { return offset_ >= text_.size(); }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::uint64_t line() const noexcept { return line_; }
    [[nodiscard]] std::uint64_t col() const noexcept { return col_; }

    // The character `ahead` bytes past the offset, without consuming it;
    // U+FFFF (a noncharacter that starts no token) past the end.
    [[nodiscard]] char32_t peek(std::size_t ahead = 0) const noexcept {
        const std::size_t at = offset_ + ahead;
        if (at >= text_.size())
            return 0xFFFF;
        return decode(at).cp;
    }

    // Consumes one character and returns it. Precondition: !at_end().
    char32_t next() noexcept {
        const Decoded d = decode(offset_);
        offset_ += d.len;
        if (d.cp == U'\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return d.cp;
    }

private:
    [[nodiscard]] Decoded decode(std::size_t at) const noexcept {
        const auto c = static_cast<unsigned char>(text_[at]);
        if (c < 0x80)
            return {c, 1};
        return decode_utf8(reinterpret_cast<const unsigned char*>(text_.data()) + at, text_.size() - at);
    }

    std::string_view text_;
    std::size_t offset_ = 0;
    std::uint64_t line_ = 0;
    std::uint64_t col_ = 0;
};

} // namespace brenvale::json::detail
