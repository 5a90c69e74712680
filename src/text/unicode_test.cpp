#include "text/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace brenvale::text {
namespace {

// The inline ASCII answers and the ICU answers above it agree with ICU's
// properties for every code point.
TEST(Unicode, AgreesWithIcuForEveryCodePoint) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto u = static_cast<UChar32>(c);
        const auto type = u_charType(u);
        const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        ASSERT_EQ(is_numeric(c), numeric) << std::hex << "U+" << static_cast<std::uint32_t>(c);
        ASSERT_EQ(is_alphabetic(c), u_isUAlphabetic(u) != 0) << std::hex << "U+" << static_cast<std::uint32_t>(c);
        ASSERT_EQ(lowercase(c), static_cast<char32_t>(u_tolower(u)))
            << std::hex << "U+" << static_cast<std::uint32_t>(c);
    }
}

TEST(Unicode, ValuesAboveTheScalarRangeHaveNoProperty) {
    const char32_t values[] = {0x110000, 0x110000 + 0x80, 0x110000 + 0xFF, 0x7FFFFFFF, 0xFFFFFFFF};
    for (char32_t c : values) {
        EXPECT_FALSE(is_numeric(c)) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_FALSE(is_alphabetic(c)) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(lowercase(c), c) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(Unicode, ExamplesOfEachProperty) {
    struct Row {
        char32_t c;
        bool numeric;
        bool alphabetic;
        char32_t lower;
    };
    // clang-format off
    const Row rows[] = {
        {U'7',     true,  false, U'7'},
        {U'Q',     false, true,  U'q'},
        {U'_',     false, false, U'_'},
        {0x0660,   true,  false, 0x0660}, // ARABIC-INDIC DIGIT ZERO (Nd)
        {0x2167,   true,  true,  0x2177}, // ROMAN NUMERAL EIGHT (Nl, Alphabetic)
        {0x00BD,   true,  false, 0x00BD}, // VULGAR FRACTION ONE HALF (No)
        {0x00C9,   false, true,  0x00E9}, // E WITH ACUTE
        {0x0130,   false, true,  U'i'},   // I WITH DOT ABOVE: first of "i\u0307"
        {0x1F600,  false, false, 0x1F600},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<std::uint32_t>(row.c));
        EXPECT_EQ(is_numeric(row.c), row.numeric);
        EXPECT_EQ(is_alphabetic(row.c), row.alphabetic);
        EXPECT_EQ(lowercase(row.c), row.lower);
    }
}

} // namespace
} // namespace brenvale::text
