// UTF-8 decoding and the Unicode properties the regex engine needs.
//
// Decoding is strict (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). A byte that does not start a well-formed sequence decodes
// on its own to kInvalidByteBase + byte, a value outside the scalar range, so
// it is one character for "." and negated classes but equals no pattern
// character. An ASCII byte is therefore always a character of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace brenvale::regex::detail {

inline constexpr char32_t kInvalidByteBase = 0x110000;

struct Decoded {
    char32_t c;
    std::size_t length; // bytes, at least 1
};

// Decodes the character at text[pos]; pos must be below text.size().
[[nodiscard]] inline Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned b0 = byte(pos);
    if (b0 < 0x80) {
        return {static_cast<char32_t>(b0), 1};
    }
    const std::size_t left = text.size() - pos;
    const Decoded invalid{kInvalidByteBase + b0, 1};
    const auto cont = [&](std::size_t i, unsigned lo, unsigned hi) {
        if (i >= left) {
            return false;
        }
        const unsigned b = byte(pos + i);
        return b >= lo && b <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1, 0x80, 0xBF)) {
            return invalid;
        }
        return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) {
            return invalid;
        }
        return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu)),
                3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) {
            return invalid;
        }
        return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
                                      ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu)),
                4};
    }
    return invalid;
}

// The first character of the Unicode lowercase mapping of c (c itself when it
// has none, and for the invalid-byte values).
[[nodiscard]] char32_t lowercase_slow(char32_t c);
[[nodiscard]] inline char32_t lowercase(char32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    return lowercase_slow(c);
}

// An ASCII digit, or a character above U+007F of category Nd, Nl or No.
[[nodiscard]] bool is_numeric(char32_t c);

} // namespace brenvale::regex::detail
