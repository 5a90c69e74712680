// Character classes of the JSON lexer, with an ASCII fast path in front of ICU.
#pragma once

namespace brenvale::json::detail {

bool is_numeric_non_ascii(char32_t c) noexcept;
bool is_alphabetic_non_ascii(char32_t c) noexcept;

// An ASCII digit, or above U+007F a character of general category Nd, Nl or No.
inline bool is_numeric(char32_t c) noexcept {
    if (c < 0x80)
        return c >= U'0' && c <= U'9';
    return is_numeric_non_ascii(c);
}

// An ASCII letter, or above U+007F a character with the Alphabetic property.
inline bool is_alphabetic(char32_t c) noexcept {
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return is_alphabetic_non_ascii(c);
}

} // namespace brenvale::json::detail
