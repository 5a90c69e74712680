/*
 * Checks the two text comparisons of ascii.hpp against tables of inputs and expected answers,
 * printing the inputs of a row that fails.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::text {
namespace {

// "Content-Length" has 14 bytes, so it takes one turn of the word loop and six of the byte loop;
// the shorter rows reach only the byte loop. "@" and "`" are 0x20 apart, like the two cases of a
// letter, so a fold that set that bit without a range check would call them equal.
TEST(Ascii, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
    struct Row {
        std::string_view a, b;
        bool equal;
    };
    // clang-format off
    static constexpr Row rows[] = {
        {"",               "",               true},
        {"Content-Length", "content-length", true},
        {"RANGE",          "range",          true},
        {"If-None-Match",  "iF-nOnE-mAtCh",  true},
        {"Range",          "Rang",           false},
        {"Range",          "Rangf",          false},
        {"@",              "`",              false}, // the bytes just below 'A' and 'a'
        {"[",              "{",              false}, // just above 'Z' and 'z'
        {"\xC3\x89",       "\xC3\xA9",       false}, // E and e with acute: not ASCII
        {"a\0b",           "A\0B",           true},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Both orders, since the answer must not depend on which side holds the capitals.
        EXPECT_EQ(equals_ignoring_ascii_case(row.a, row.b), row.equal) << '"' << row.a << "\" \"" << row.b << '"';
        EXPECT_EQ(equals_ignoring_ascii_case(row.b, row.a), row.equal) << '"' << row.b << "\" \"" << row.a << '"';
    }
}

// A token must match a whole element. In "a, , b" the second element trims to nothing and equals
// the empty token, yet the answer is false because list_has_token returns !token.empty() on a
// match.
TEST(Ascii, ListHasTokenInAnyCase) {
    struct Row {
        std::string_view list, token;
        bool has;
    };
    // clang-format off
    static constexpr Row rows[] = {
        {"keep-alive",              "keep-alive", true},
        {"Keep-Alive",              "keep-alive", true},
        {"Upgrade, KEEP-ALIVE",     "keep-alive", true},
        {" \tkeep-alive\t ,TE",     "keep-alive", true},
        {",,keep-alive,,",          "keep-alive", true},
        {"keep-alives",             "keep-alive", false},
        {"keep-alive-x, close",     "keep-alive", false},
        {"keep alive",              "keep-alive", false},
        {"\"keep-alive\"",          "keep-alive", false},
        {"",                        "keep-alive", false},
        {"a, , b",                  "",           false}, // empty elements are not elements
        {"close",                   "close",      true},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(list_has_token(row.list, row.token), row.has) << '"' << row.list << "\" \"" << row.token << '"';
}

} // namespace
} // namespace brenvale::text
