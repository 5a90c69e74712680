#include "regex/detail/unicode.hpp"

#include <unicode/uchar.h>

namespace brenvale::regex::detail {

char32_t lowercase_slow(char32_t c) {
    if (c > 0x10FFFF) {
        return c;
    }
    // The simple mapping agrees with the first code point of the full
    // (SpecialCasing) mapping for every scalar value, U+0130 included.
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool is_numeric(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    if (c > 0x10FFFF) {
        return false;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

} // namespace brenvale::regex::detail
