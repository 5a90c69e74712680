/*
 * Checks the UTF-8 validator, decoders and encoder against hand-written tables, against each other
 * and against ICU. The tables pin down error texts, subpart lengths and the stepping over bad
 * bytes, while two exhaustive loops cover the scalar values and the short strings that start with
 * a multi-byte lead. The acceptance test takes its reference from append_utf8, so it relies on the
 * separate comparison of that encoder with ICU. The tests share only two small helpers and can run
 * in any order.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenvale::text {
namespace {

// Keeps failure messages readable when an input holds control or non-ASCII bytes: the bytes C3 41
// come out as \xC3A. The result is for display only and cannot be turned back into bytes with
// certainty, because a backslash in the input is copied as it is.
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

// Wraps the appending encoder for callers that want one character as a string of its own. The
// argument must be a scalar value, so the loop that calls this skips surrogates first.
std::string encode(std::uint32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// An empty expectation means the input is valid.
TEST(Utf8, ValidatesWithMaximalSubpartErrors) {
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
        // Rows carry no name, so the trace identifies the failing one by its bytes. It applies to
        // the failures of this iteration only.
        SCOPED_TRACE("input \"" + printable(c.input) + "\"");
        const auto result = validate_utf8(c.input);
        // Both entry points must give the same verdict on each row, although only validate_utf8
        // can say what was wrong.
        EXPECT_EQ(is_valid_utf8(c.input), c.error.empty());
        // The streamed result.error() is evaluated only when the expectation fails, which is when
        // an error exists. The other branch needs the placeholder text for the opposite case: an
        // input accepted by mistake has no error to read.
        if (c.error.empty())
            EXPECT_TRUE(result.has_value()) << result.error();
        else
            EXPECT_EQ(result ? std::string("<valid>") : result.error(), c.error);
    }
}

// Every scalar value's encoding is accepted, and every other 2-byte and
// 3-byte string starting with a multi-byte lead is refused.
TEST(Utf8, AcceptsExactlyTheEncodingsOfScalarValues) {
    // Holds the expected verdict for the strings tried below. A 2-byte string is found at its
    // 16-bit value, so C3 A9 is at 0xC3A9. A 3-byte string has bit 23 set, then the low four bits
    // of its lead, then its other two bytes, so E2 82 AC is at 0x8282AC. Bit 23 keeps the two
    // groups from sharing an entry.
    std::vector<bool> is_encoding(1U << 24);
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates never reach the table, so the strings ED A0 80 to ED BF BF stay false and
        // must be refused by the 3-byte loop.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const std::string s = encode(cp);
        // An assertion that stops the test, since a broken validator could otherwise report over a
        // million failures. It is also the only check that 1-byte and 4-byte encodings get here,
        // as they have no entry in the table.
        ASSERT_TRUE(is_valid_utf8(s)) << "U+" << std::hex << cp;
        if (s.size() == 2)
            is_encoding[(std::size_t{static_cast<unsigned char>(s[0])} << 8) | static_cast<unsigned char>(s[1])] = true;
        if (s.size() == 3)
            is_encoding[(1U << 23) | (static_cast<unsigned char>(s[0]) & 0x0FU) << 16 |
                        std::size_t{static_cast<unsigned char>(s[1])} << 8 | static_cast<unsigned char>(s[2])] = true;
    }
    // The leads C0 and C1 are tried too, although no encoding begins with them, which covers the
    // overlong 2-byte forms. In all, 32 leads times 256 second bytes make 8192 strings.
    std::string s2(2, '\0');
    for (unsigned a = 0xC0; a < 0xE0; ++a)
        for (unsigned b = 0; b < 256; ++b) {
            s2[0] = static_cast<char>(a);
            s2[1] = static_cast<char>(b);
            ASSERT_EQ(is_valid_utf8(s2), is_encoding[(a << 8) | b]) << printable(s2);
        }
    // No shorter sequence can begin with a lead from E0 to EF, so a string is valid exactly when
    // all three bytes are one encoding. E0 9F BF, for example, has two continuation bytes of the
    // right shape, but the encoder never yields it, so its entry is false.
    std::string s3(3, '\0');
    for (unsigned a = 0xE0; a < 0xF0; ++a)
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned c = 0; c < 256; ++c) {
                s3[0] = static_cast<char>(a);
                s3[1] = static_cast<char>(b);
                s3[2] = static_cast<char>(c);
                ASSERT_EQ(is_valid_utf8(s3), is_encoding[(1U << 23) | (a & 0x0FU) << 16 | b << 8 | c]) << printable(s3);
            }
}

// The encoder agrees with ICU's for every scalar value, and the decoder
// reads each encoding back whole under either choice for bad bytes.
TEST(Utf8, EncodesAndDecodesEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string ours;
        append_utf8(ours, c);
        char icu[U8_MAX_LENGTH];
        std::size_t icu_length = 0;
        // The macro advances icu_length as it writes, so the length must start at 0. It writes no
        // terminator, which is why the comparison uses a view with an explicit length.
        U8_APPEND_UNSAFE(icu, icu_length, static_cast<UChar32>(c));
        ASSERT_EQ(ours, std::string_view(icu, icu_length)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
        const Utf8Sequence read = read_utf8(ours, 0);
        // Comparing the length with the whole string catches a decoder that finds the right value
        // but reports the wrong number of bytes.
        ASSERT_TRUE(read.valid && read.c == c && read.length == ours.size())
            << "U+" << std::hex << static_cast<std::uint32_t>(c);
        // The choice for bad bytes must make no difference to well-formed text. At U+FFFD the
        // value alone would not show that the replacing decoder read it properly, since a bad byte
        // gives the same value; the length of 3 instead of 1 does.
        const Decoded replaced = decode_utf8<OnInvalidUtf8::Replace>(ours, 0);
        const Decoded marked = decode_utf8<OnInvalidUtf8::Mark>(ours, 0);
        ASSERT_TRUE(replaced.c == c && replaced.length == ours.size()) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_TRUE(marked.c == c && marked.length == ours.size()) << std::hex << static_cast<std::uint32_t>(c);
    }
}

// Each row: the text, then the characters decode_utf8 yields stepping from
// the start with U+FFFD for bad bytes (the marked decoding is the same with
// kInvalidByteBase + byte in their place). A bad byte is one character of
// one byte, whatever follows it, and nothing past the end is read.
TEST(Utf8, DecodesBadBytesOneAtATime) {
    struct Case {
        std::string input;
        std::vector<Decoded> chars;
    };
    constexpr char32_t R = kReplacementCharacter;
    // clang-format off
    const std::vector<Case> cases = {
        {"a",                     {{U'a', 1}}},
        {"\xC3\xA9z",             {{0xE9, 2}, {U'z', 1}}},
        {"\xEF\xBF\xBD",          {{0xFFFD, 3}}},                    // U+FFFD itself is well formed
        {"\xF0\x9F\x98\x80",      {{0x1F600, 4}}},
        {"\x80",                  {{R, 1}}},
        {"\xC3",                  {{R, 1}}},                         // ends inside
        {"\xC3" "A",              {{R, 1}, {U'A', 1}}},
        {"\xE2\x82" "A",          {{R, 1}, {R, 1}, {U'A', 1}}},      // the continuation byte is bad alone
        {"\xF0\x9F\x98",          {{R, 1}, {R, 1}, {R, 1}}},
        {"\xED\xA0\x80",          {{R, 1}, {R, 1}, {R, 1}}},         // surrogate
        {"\xC0\xAF",              {{R, 1}, {R, 1}}},                 // overlong "/"
        {"\xF4\x90\x80\x80",      {{R, 1}, {R, 1}, {R, 1}, {R, 1}}}, // above U+10FFFF
        {"\xFF" "\xC3\xA9",       {{R, 1}, {0xE9, 2}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + printable(c.input) + "\"");
        std::vector<Decoded> replaced;
        std::vector<Decoded> marked;
        // The step expression runs after the body, so replaced has an element by the time back()
        // is called. Both decoders are called at the positions the replacing one reaches.
        for (std::size_t pos = 0; pos < c.input.size(); pos += replaced.back().length) {
            replaced.push_back(decode_utf8<OnInvalidUtf8::Replace>(c.input, pos));
            marked.push_back(decode_utf8<OnInvalidUtf8::Mark>(c.input, pos));
        }
        // Must stop the test on a mismatch, because the loop below indexes both result vectors by
        // the expected count.
        ASSERT_EQ(replaced.size(), c.chars.size());
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.chars.size(); ++i) {
            // U+FFFD in a row can mean a bad byte or the well-formed EF BF BD, and read_utf8 tells
            // which. For EF BF BD the marked decoding must also give U+FFFD, while for the byte 80
            // it must give 0x110000 + 0x80 = 0x110080.
            const bool bad = c.chars[i].c == R && !read_utf8(c.input, pos).valid;
            const char32_t want_marked =
                bad ? kInvalidByteBase + static_cast<unsigned char>(c.input[pos]) : c.chars[i].c;
            EXPECT_EQ(replaced[i].c, c.chars[i].c) << "character " << i;
            EXPECT_EQ(replaced[i].length, c.chars[i].length) << "character " << i;
            EXPECT_EQ(marked[i].c, want_marked) << "character " << i;
            EXPECT_EQ(marked[i].length, c.chars[i].length) << "character " << i;
            // Moves by the expected length, not the decoded one, so a wrong length in one
            // character does not shift the position used for the next.
            pos += c.chars[i].length;
        }
    }
}

// read_utf8 delimits a bad sequence exactly as the validator reports it: the
// maximal subpart, or 0 when the text ends inside the sequence.
TEST(Utf8, ReadsTheMaximalSubpartOfABadSequence) {
    struct Case {
        std::string input;
        std::uint8_t length;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"\x80",             1},
        {"\xC1\xBF",         1},
        {"\xC3\x41",         1},
        {"\xC3",             0},
        {"\xE0\x9F\xBF",     1},
        {"\xE2\x82\x41",     2},
        {"\xE2\x82",         0},
        {"\xF0\x9F\x41",     2},
        {"\xF0\x9F\x98\x41", 3},
        {"\xF0\x9F\x98",     0},
        {"\xF5\x80\x80\x80", 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + printable(c.input) + "\"");
        // Each row has its bad sequence at the very start, which is why the expected texts below
        // can name index 0.
        const Utf8Sequence read = read_utf8(c.input, 0);
        EXPECT_FALSE(read.valid);
        EXPECT_EQ(read.c, 0u);
        EXPECT_EQ(read.length, c.length);
        // Built from the length in the table and not from what read_utf8 returned, so each
        // function is held to the table on its own.
        const std::string want = c.length == 0
                                     ? "incomplete utf-8 byte sequence from index 0"
                                     : "invalid utf-8 sequence of " + std::to_string(c.length) + " bytes from index 0";
        const auto validated = validate_utf8(c.input);
        EXPECT_EQ(validated ? std::string("<valid>") : validated.error(), want);
    }
}

} // namespace
} // namespace brenvale::text
