#include "text/unicode.hpp"

#include <unicode/uchar.h>

namespace brenvale::text::detail {
namespace {

constexpr char32_t kLastScalar = 0x10FFFF;

} // namespace

bool is_numeric_above_ascii(char32_t c) noexcept {
    if (c > kLastScalar)
        return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic_above_ascii(char32_t c) noexcept {
    return c <= kLastScalar && u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

char32_t lowercase_above_ascii(char32_t c) noexcept {
    if (c > kLastScalar)
        return c;
    // The simple mapping agrees with the first code point of the full
    // (SpecialCasing) mapping for every scalar value, U+0130 included.
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

} // namespace brenvale::text::detail
