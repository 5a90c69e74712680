/*
 * Runs a table of inputs through the escaper and checks both the text it appends and the size
 * predicted for it, so the two functions cannot drift apart on these rows.
 */
#include "html/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::html {
namespace {

TEST(Escape, ReplacesTheFourSpecialCharacters) {
    // The zero-byte row passes explicit lengths, 3 in and 6 out, because a view made from a plain
    // literal would end at the zero.
    struct Row {
        std::string_view input;
        std::string_view escaped;
    };
    // clang-format off
    const Row rows[] = {
        {"",                      ""},
        {"plain.txt",             "plain.txt"},
        {"&",                     "&amp;"},
        {"<script>",              "&lt;script&gt;"},
        {"a\"b",                  "a&quot;b"},
        {"'single' stays",        "'single' stays"},
        {"&amp;",                 "&amp;amp;"},      // already escaped text is escaped again
        {"x<>&\"y",               "x&lt;&gt;&amp;&quot;y"},
        {"\xC3\xA9 \xFF",         "\xC3\xA9 \xFF"},  // other bytes, valid UTF-8 or not, are kept
        {std::string_view("a\0<", 3), std::string_view("a\0&lt;", 6)},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The prefix must survive, which shows that existing content is kept.
        std::string out = "kept|";
        append_escaped(out, row.input);
        EXPECT_EQ(out, "kept|" + std::string(row.escaped)) << "input \"" << row.input << '"';
        EXPECT_EQ(escaped_size(row.input), row.escaped.size()) << "input \"" << row.input << '"';
    }
}

} // namespace
} // namespace brenvale::html
