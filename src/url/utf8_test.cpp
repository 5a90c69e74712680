/*
 * Checks the UTF-8 validator in two ways: a table of chosen inputs with their exact error texts,
 * and a sweep over whole ranges of byte strings. The sweep encodes the scalar values with a small
 * encoder of its own, requires each to be accepted, and records the two-byte and three-byte
 * results. It then compares the validator's answer for each string in the swept ranges with that
 * record, so a wrongly accepted string shows up as well as a wrongly refused one.
 */
#include "url/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenvale::url {
namespace {

// Makes raw bytes readable in failure messages: bytes outside 0x20..0x7E become "\xHH". The cast
// to unsigned char matters where char is signed, as a negative value would index outside kHex.
std::string printable(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Encodes one code point without checking it, so the caller must leave out surrogates and values
// above 0x10FFFF. For U+20AC the third branch gives 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, that
// is E2 82 AC.
std::string encode(std::uint32_t cp) {
    std::string s;
    auto put = [&s](std::uint32_t b) { s += static_cast<char>(static_cast<unsigned char>(b)); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
    return s;
}

// An empty expectation means the input is valid.
TEST(Utf8, ValidatesWithMaximalSubpartErrors) {
    // Some inputs are split into two literals because a hex escape takes in every hex digit that
    // follows: in "\xACabcdefgh" the letters a to f would become part of the escape.
    struct Case {
        std::string input;
        std::string error;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"",                                  ""},
        {"plain ascii, longer than one word", ""},
        {"\xC3\xA9",                          ""}, // U+00E9
        {"\xE0\xA0\x80",                      ""}, // U+0800
        {"\xED\x9F\xBF",                      ""}, // U+D7FF
        {"\xEE\x80\x80",                      ""}, // U+E000
        {"\xF0\x90\x80\x80",                  ""}, // U+10000
        {"\xF4\x8F\xBF\xBF",                  ""}, // U+10FFFF
        {"abcdefg\xE2\x82\xAC" "abcdefgh",    ""}, // lead at word end
        {"\x80",                              "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xFF",                            "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80",                          "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong
        {"\xC1\xBF",                          "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xE0\x9F\xBF",                      "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong
        {"\xED\xA0\x80",                      "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
        {"\xF0\x8F\xBF\xBF",                  "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong
        {"\xF4\x90\x80\x80",                  "invalid utf-8 sequence of 1 bytes from index 0"}, // > U+10FFFF
        {"\xF5\x80\x80\x80",                  "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC3\x41",                          "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xE2\x82\x41",                      "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x41",                      "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98\x41",                  "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF0\x9F\x98\xC3\xA9",              "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xC3\x80\xFF\xC3",                  "invalid utf-8 sequence of 1 bytes from index 2"}, // first wins
        {"abcdefgh\xC3\xA9" "abcdefgh\xFF",   "invalid utf-8 sequence of 1 bytes from index 18"},
        {"\xC3",                              "incomplete utf-8 byte sequence from index 0"},
        {"\xE2\x82",                          "incomplete utf-8 byte sequence from index 0"},
        {"\xED",                              "incomplete utf-8 byte sequence from index 0"},
        {"\xF0\x9F\x98",                      "incomplete utf-8 byte sequence from index 0"},
        {"\xF4",                              "incomplete utf-8 byte sequence from index 0"},
        {"0123456789\xE2\x82",                "incomplete utf-8 byte sequence from index 10"},
        {"\xE0\x80",                          "invalid utf-8 sequence of 1 bytes from index 0"}, // bad before end
    };
    // clang-format on
    for (const auto& c : cases) {
        // Adds the input to any failure reported in this pass of the loop, so the checks below
        // need not repeat it.
        SCOPED_TRACE("input \"" + printable(c.input) + "\"");
        const auto result = validate_utf8(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.error.empty());
        // error() may only be called on a failed result. The "<valid>" text stands in for it when
        // a bad input is accepted, so the comparison fails with a readable message.
        if (c.error.empty())
            EXPECT_TRUE(result.has_value()) << result.error();
        else
            EXPECT_EQ(result ? std::string("<valid>") : result.error(), c.error);
    }
}

// Every scalar value's encoding is accepted, and every other 2-byte and
// 3-byte string starting with a multi-byte lead is refused.
TEST(Utf8, AcceptsExactlyTheEncodingsOfScalarValues) {
    // One flag per string, with both lengths in one table. A two-byte string uses its 16-bit value
    // as index; a three-byte string has bit 23 set as well, so the two ranges can't overlap.
    std::vector<bool> is_encoding(1U << 24);
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values. Skipping them leaves their flags clear, so the
        // three-byte sweep expects ED A0 80 to be refused.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const std::string s = encode(cp);
        ASSERT_TRUE(is_valid_utf8(s)) << "U+" << std::hex << cp;
        if (s.size() == 2)
            is_encoding[(std::size_t{static_cast<unsigned char>(s[0])} << 8) | static_cast<unsigned char>(s[1])] = true;
        // The lead's upper four bits are 0xE for every three-byte encoding, so only the lower four
        // go into the index: E2 82 AC sets flag 0x8282AC.
        if (s.size() == 3)
            is_encoding[(1U << 23) | (static_cast<unsigned char>(s[0]) & 0x0FU) << 16 |
                        std::size_t{static_cast<unsigned char>(s[1])} << 8 | static_cast<unsigned char>(s[2])] = true;
    }
    std::string s2(2, '\0');
    // Starts at 0xC0 although no encoding begins with 0xC0 or 0xC1: their flags stay clear, so
    // overlong pairs must be refused.
    for (unsigned a = 0xC0; a < 0xE0; ++a)
        for (unsigned b = 0; b < 256; ++b) {
            s2[0] = static_cast<char>(a);
            s2[1] = static_cast<char>(b);
            ASSERT_EQ(is_valid_utf8(s2), is_encoding[(a << 8) | b]) << printable(s2);
        }
    std::string s3(3, '\0');
    // Covers 16 * 256 * 256 = 1,048,576 strings. ASSERT_EQ stops at the first mismatch instead of
    // reporting them by the thousand.
    for (unsigned a = 0xE0; a < 0xF0; ++a)
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned c = 0; c < 256; ++c) {
                s3[0] = static_cast<char>(a);
                s3[1] = static_cast<char>(b);
                s3[2] = static_cast<char>(c);
                ASSERT_EQ(is_valid_utf8(s3), is_encoding[(1U << 23) | (a & 0x0FU) << 16 | b << 8 | c]) << printable(s3);
            }
}

} // namespace
} // namespace brenvale::url
