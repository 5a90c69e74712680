// Unicode character properties: ASCII is answered inline, everything above
// U+007F by ICU. Every function takes any char32_t; a value above U+10FFFF
// (such as the marked bytes of decode_utf8, text/utf8.hpp) has no property
// and lowercases to itself. All are pure and safe on any thread.
#pragma once

namespace brenvale::text {

namespace detail {
[[nodiscard]] bool is_numeric_above_ascii(char32_t c) noexcept;
[[nodiscard]] bool is_alphabetic_above_ascii(char32_t c) noexcept;
[[nodiscard]] char32_t lowercase_above_ascii(char32_t c) noexcept;
} // namespace detail

// An ASCII digit, or above U+007F a character of general category Nd, Nl or No.
[[nodiscard]] inline bool is_numeric(char32_t c) noexcept {
    if (c < 0x80)
        return c >= U'0' && c <= U'9';
    return detail::is_numeric_above_ascii(c);
}

// An ASCII letter, or above U+007F a character with the Alphabetic property.
[[nodiscard]] inline bool is_alphabetic(char32_t c) noexcept {
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return detail::is_alphabetic_above_ascii(c);
}

// The first character of the Unicode lowercase mapping of c (c itself when it
// has none).
[[nodiscard]] inline char32_t lowercase(char32_t c) noexcept {
    if (c < 0x80)
        return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
    return detail::lowercase_above_ascii(c);
}

} // namespace brenvale::text
