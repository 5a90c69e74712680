/*
 * Table-driven checks of the lexer: accepted texts are compared as whole token sequences, rejected
 * ones by their exact message, and spans by line and column. Offsets and lengths in the tables
 * count UTF-8 bytes, while columns count characters; the rows with non-ASCII text tell the two
 * apart. The PrintTo overloads stand outside the unnamed namespace because GoogleTest finds them
 * by argument-dependent lookup in the namespace of the types.
 */
#include "json/lexer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace brenvale::json {

// Printed by GoogleTest when a token sequence differs.
void PrintTo(const Token& t, std::ostream* os) {
    *os << "{kind " << static_cast<int>(t.kind) << " @" << t.span.offset << "+" << t.span.len << "}";
}
// Prints start before end, as in "{0:1 - 0:3}".
void PrintTo(const FilePosition& p, std::ostream* os) {
    *os << "{" << p.start_line << ":" << p.start_col << " - " << p.end_line << ":" << p.end_col << "}";
}

namespace {

using namespace std::literals;
using K = TokenKind;

// Takes kind, offset and length in the order in which PrintTo shows them, so a failed row is easy
// to compare with the table.
Token tok(K kind, std::uint64_t offset, std::uint64_t len) {
    return Token{Span{offset, len}, kind};
}

TEST(Tokenize, TokensAndSpans) {
    struct Row {
        std::string_view text;
        std::vector<Token> tokens;
    };
    // In the "port" row the brace, the line feed and two spaces fill bytes 0 to 3, so the String
    // starts at 4, and its length of 6 includes both quotes. In the "1//x" row the comments leave
    // no token but their bytes still count, which puts the last Number at 11. A raw line feed
    // inside a String is accepted.
    const Row rows[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"// only a comment", {}},
        {"/* x */", {}},
        {"/**/ /***/", {}},
        {"[]{},.-+:",
         {tok(K::OpenBracket, 0, 1), tok(K::CloseBracket, 1, 1), tok(K::OpenBrace, 2, 1), tok(K::CloseBrace, 3, 1),
          tok(K::Comma, 4, 1), tok(K::Dot, 5, 1), tok(K::Minus, 6, 1), tok(K::Plus, 7, 1), tok(K::Colon, 8, 1)}},
        {"{\n  \"port\": 8080\n}",
         {tok(K::OpenBrace, 0, 1), tok(K::String, 4, 6), tok(K::Colon, 10, 1), tok(K::Number, 12, 4),
          tok(K::CloseBrace, 17, 1)}},
        {"{\r\n\"a\":1\r\n}",
         {tok(K::OpenBrace, 0, 1), tok(K::String, 3, 3), tok(K::Colon, 6, 1), tok(K::Number, 7, 1),
          tok(K::CloseBrace, 10, 1)}},
        // Escapes stay undecoded; an escaped backslash escapes nothing further.
        {R"("a\"b")", {tok(K::String, 0, 6)}},
        {R"("a\\" 1)", {tok(K::String, 0, 5), tok(K::Number, 6, 1)}},
        {R"("\u00e9\n")", {tok(K::String, 0, 10)}},
        {"\"line\nbreak \xC3\xA9\"", {tok(K::String, 0, 15)}},
        {"-1.5", {tok(K::Minus, 0, 1), tok(K::Number, 1, 3)}},
        {"1.", {tok(K::Number, 0, 1), tok(K::Dot, 1, 1)}},
        {".5", {tok(K::Dot, 0, 1), tok(K::Number, 1, 1)}},
        {"1.5.2", {tok(K::Number, 0, 3), tok(K::Dot, 3, 1), tok(K::Number, 4, 1)}},
        {"+007", {tok(K::Plus, 0, 1), tok(K::Number, 1, 3)}},
        // Non-ASCII numbers: U+0663 (Nd), 1 U+0663 . U+0664, U+00B2 (No), U+216B (Nl).
        {"\xD9\xA3", {tok(K::Number, 0, 2)}},
        {"1\xD9\xA3.\xD9\xA4", {tok(K::Number, 0, 6)}},
        {"\xC2\xB2 \xE2\x85\xAB", {tok(K::Number, 0, 2), tok(K::Number, 3, 3)}},
        {"true false null", {tok(K::True, 0, 4), tok(K::False, 5, 5), tok(K::Null, 11, 4)}},
        {"1//x\n2/*\n*/3", {tok(K::Number, 0, 1), tok(K::Number, 5, 1), tok(K::Number, 11, 1)}},
        {"[1]/* a * / b **/", {tok(K::OpenBracket, 0, 1), tok(K::Number, 1, 1), tok(K::CloseBracket, 2, 1)}},
    };
    for (const Row& row : rows) {
        const auto tokens = tokenize(row.text);
        // ASSERT leaves the test here, because the next line dereferences tokens, which needs a
        // value. The streamed error() is evaluated only when the assertion fails.
        ASSERT_TRUE(tokens.has_value()) << row.text << " -> " << tokens.error().msg;
        EXPECT_EQ(*tokens, row.tokens) << row.text;
    }
}

TEST(Tokenize, ErrorsStopAtTheFirstAndCarryNoPosition) {
    struct Row {
        std::string_view text;
        std::string_view msg;
    };
    // After a line feed the column restarts at 1, so two spaces put the quote of the fourth row at
    // 1:3. In "-1.5e3" the Minus and the Number 1.5 are read first, then "e3" fails as a word. The
    // row with a NUL needs the sv suffix on text and message, since a view made from a plain
    // literal would stop at the zero byte.
    const Row rows[] = {
        {"\"xyz", "[0:0] Unterminated string"},
        {"\"a\\\"", "[0:0] Unterminated string"},
        {"\"a\\", "[0:0] Unterminated string"},
        {"[\n  \"abc", "[1:3] Unterminated string"},
        {"/*/", "[0:0] Non terminated comment block."},
        {"/**", "[0:0] Non terminated comment block."},
        {"1\n /* \n", "[1:2] Non terminated comment block."},
        {"/", "Unexpected character"},
        {"/x", "Unexpected character"},
        {"1 / 2", "Unexpected character"},
        {"True", "Unknown keyword 'True'"},
        {"nullx", "Unknown keyword 'nullx'"},
        {"true1", "Unknown keyword 'true1'"},
        {"-1.5e3", "Unknown keyword 'e3'"},
        {"{} {} x", "Unknown keyword 'x'"},
        {"\xC3\xA9t\xC3\xA9", "Unknown keyword '\xC3\xA9t\xC3\xA9'"},
        {"null_", "[0:4] Unexpected character [_]"},
        {"#", "[0:0] Unexpected character [#]"},
        {"\n#", "[1:1] Unexpected character [#]"},
        {"{\r\n\"a\":1\r\n#", "[2:1] Unexpected character [#]"},
        {"\"\xC3\xA9\" #", "[0:4] Unexpected character [#]"},
        {"'a'", "[0:0] Unexpected character [']"},
        {"\xEF\xBB\xBF{}", "[0:0] Unexpected character [\xEF\xBB\xBF]"},
        {"\xC2\xA0", "[0:0] Unexpected character [\xC2\xA0]"},
        {"\0"sv, "[0:0] Unexpected character [\0]"sv},
        // Ill-formed UTF-8 reads as U+FFFD, one byte at a time.
        {"1 \xFF", "[0:2] Unexpected character [\xEF\xBF\xBD]"},
        {"\xE2\x82", "[0:0] Unexpected character [\xEF\xBF\xBD]"},
        {"\"\xC0\xAF\" \xED\xA0\x80", "[0:5] Unexpected character [\xEF\xBF\xBD]"},
    };
    for (const Row& row : rows) {
        const auto tokens = tokenize(row.text);
        ASSERT_FALSE(tokens.has_value()) << row.text;
        EXPECT_EQ(tokens.error().msg, row.msg) << row.text;
        // This holds for messages with a bracketed position too: that position is only text inside
        // msg.
        EXPECT_FALSE(tokens.error().fpos.has_value()) << row.text;
    }
}

TEST(FilePosition, CountsCharactersWithTheCursorRule) {
    struct Row {
        std::string_view text;
        Span span;
        FilePosition pos;
    };
    const Row rows[] = {
        {"abc", {0, 1}, {0, 0, 0, 1}},           {"abc", {1, 2}, {0, 1, 0, 3}},
        {"a\nbc", {3, 1}, {1, 2, 1, 3}},         {"a\r\nb", {3, 1}, {1, 1, 1, 2}},
        {"\xC3\xA9\"x\"", {2, 3}, {0, 1, 0, 4}}, {"\"a\nb\"", {0, 5}, {0, 0, 1, 3}},
        {"\n\n\n", {3, 0}, {3, 1, 3, 1}},        {"ab", {5, 3}, {0, 2, 0, 2}},
        {"ab", {1, UINT64_MAX}, {0, 1, 0, 2}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(file_position(row.span, row.text), row.pos) << row.text << " @" << row.span.offset;
}

} // namespace
} // namespace brenvale::json
