/*
 * Answers the two character-class questions for code points above U+007F through ICU, which keeps
 * ICU headers out of the inline ASCII tests.
 */
#include "json/detail/unicode.hpp"

#include <unicode/uchar.h>

namespace brenvale::json::detail {

bool is_numeric_non_ascii(char32_t c) noexcept {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic_non_ascii(char32_t c) noexcept {
    return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

} // namespace brenvale::json::detail
