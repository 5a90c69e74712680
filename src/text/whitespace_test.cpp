/*
 * Compares the white space helpers with ICU's White_Space property for every scalar value, then
 * tries splitting and trimming on a few mixed texts. Characters are built with append_utf8, so the
 * encoder must work for the comparison to mean anything.
 */
#include "text/whitespace.hpp"

#include "text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace brenvale::text {
namespace {

std::string utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

TEST(WhitespaceTest, AgreesWithUnicodeWhiteSpaceForEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string s = utf8(c);
        bool expected = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
        // s is never empty, so a result of 0 counts as not white space.
        ASSERT_EQ(whitespace_at(s, 0) == s.size(), expected) << std::hex << "U+" << static_cast<std::uint32_t>(c);
        // The leading x makes the backward search find where the character starts.
        ASSERT_EQ(whitespace_before_end("x" + s) == s.size(), expected) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(WhitespaceTest, SplitsAndTrims) {
    std::string_view tokens[3];
    // U+2003 separates the tokens, and the trailing CR LF adds no third one.
    EXPECT_EQ(split_whitespace(" \tGET\xe2\x80\x83/x\r\n", tokens), 2u);
    EXPECT_EQ(tokens[0], "GET");
    EXPECT_EQ(tokens[1], "/x");
    EXPECT_EQ(split_whitespace("a b c d", tokens), 3u);
    EXPECT_EQ(tokens[2], "c");
    EXPECT_EQ(trim_whitespace("\xc2\xa0 x y \xe3\x80\x80\r\n"), "x y");
    EXPECT_EQ(trim_whitespace(" \r\n"), "");
    // U+2080 (subscript zero) shares its first two bytes' shape with white space.
    EXPECT_EQ(trim_whitespace("\xe2\x82\x80"), "\xe2\x82\x80");
}

} // namespace
} // namespace brenvale::text
