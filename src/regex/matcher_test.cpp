/*
 * Table-driven tests that pin the matcher's results for hand-picked patterns and subjects. Each
 * row is compiled through compiled(), searched, and rendered with show() so that text and offset
 * are compared as one string. The tables cover first and successive matches, capture slots, and
 * the literal a Regex reports as required. Further tests hold has_match() to the same answers as
 * the full search and check that runaway searches are abandoned.
 */
#include "regex/matcher.hpp"

#include "regex/detail/testing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvale::regex {
namespace {

// A pattern that fails to compile is recorded as a failure, and an empty Regex lets the remaining
// rows run. error() is evaluated only when the check fails, because gtest skips the streamed
// message otherwise.
Regex compiled(std::string_view pattern) {
    auto regex = compile(pattern);
    EXPECT_TRUE(regex) << pattern << ": " << regex.error();
    return regex ? std::move(*regex) : Regex{};
}

using testing::show;

TEST(Matcher, FirstMatch) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        bool case_sensitive;
        std::string_view expected; // "text"@offset, or none
    };
    // Some rows follow from committed choices. "(|a)+b" takes the empty branch at 0, cannot get
    // past "a", and matches only "b" at 1, while "(a|)+b" takes the "a". For "(a+)-\1" on "aa-a"
    // the start at 0 captures "aa" and finds a single "a" after the dash, so the match is "a-a" at
    // 1. Literals such as "\x82" "b" are split because a hex escape would otherwise swallow the
    // "b" as another digit.
    const Case cases[] = {
        {R"(.*\.php$)", "/index.php", true, R"("/index.php"@0)"},
        {R"(.*\.php$)", ".php", true, R"(".php"@0)"},
        {R"(.*\.php$)", "/a.php.php", true, R"("/a.php.php"@0)"},
        {R"(.*\.php$)", "/.php", true, R"("/.php"@0)"},
        {R"(.*\.php$)", "/a.php/b", true, "none"},
        {R"(.*\.php$)", "/x.PHP", true, "none"},
        {R"(.*\.php$)", "/a.phpx", true, "none"},
        {R"(.*\.php$)", "", true, "none"},
        {"$", "", true, R"(""@0)"},
        {"$", "a", true, "none"},
        {"c$", "xyc", true, R"("c"@2)"},
        {"^b", "ab", true, "none"},
        {"b", "ab", true, R"("b"@1)"},
        {"a*ab", "aab", true, R"("aab"@0)"},
        {"(a*ab)", "aab", true, "none"},
        {"(x|xy)z", "xyz", true, "none"},
        {"(xy|x)z", "xyz", true, R"("xyz"@0)"},
        {"<.*?>", "<a><b>", true, R"("<a>"@0)"},
        {"<.*>", "<a><b>", true, R"("<a><b>"@0)"},
        {".*?a$", "aa", true, R"("aa"@0)"},
        {R"(.*?\.php$)", "/a.php.php", true, R"("/a.php.php"@0)"},
        {"a*?", "aaa", true, R"("aaa"@0)"},
        {"a+?", "aaa", true, R"("aaa"@0)"},
        {"(a*?)", "aaa", true, R"("aaa"@0)"},
        {"a{2,3}", "aaaa", true, R"("aaa"@1)"},
        {"a{2,3}", "a", true, "none"},
        {"a{1,2}", "aaa", true, R"("aa"@1)"},
        {"a{2,}", "aaaa", true, R"("aaaa"@0)"},
        {"a{,2}b", "aab", true, R"("aab"@0)"},
        {"a{3,2}", "aaa", true, "none"},
        {"a{0,0}", "a", true, "none"},
        {"a{0,0}", "b", true, R"(""@0)"},
        {"a{2,3}a", "aaa", true, "none"},
        {R"((a+)-\1)", "aa-aa", true, R"("aa-aa"@0)"},
        {R"((a+)-\1)", "aa-a", true, R"("a-a"@1)"},
        {R"((a)|b\1)", "b", true, R"("b"@0)"},
        {"[^/]+$", "/a/bc", true, R"("bc"@3)"},
        {"xyz", "XYZ", false, R"("XYZ"@0)"},
        {"XYZ", "xyz", false, "none"},
        {"XYZ", "XYZ", false, "none"},
        {"[^]", "x", true, R"("x"@0)"},
        {"[]", "x", true, "none"},
        {"a)b", "ab", true, R"("ab"@0)"},
        {"a|b", "cb", true, R"("b"@1)"},
        {"a?b", "ab", true, R"("ab"@0)"},
        {"a?ab", "ab", true, R"("ab"@0)"},
        {"(a?)ab", "ab", true, R"("ab"@0)"},
        {"(a?ab)", "ab", true, "none"},
        {"x.*y", "x\ny", true, "\"x\ny\"@0"},
        {".", "é", true, R"("é"@0)"},
        {"[é-ü]+", "aéü", true, R"("éü"@1)"},
        {"[z-a]", "m", true, "none"},
        {"^a|b", "cb", true, R"("b"@1)"},
        {"b^", "ab", true, "none"},
        {"(a*)*b", "aab", true, R"("aab"@0)"},
        {"a?*", "aa", true, R"("aa"@0)"},
        {"(a*){2,}", "aa", true, R"("aa"@0)"},
        {"(a*){0,3}", "aa", true, "none"}, // an endless run of empty repetitions exceeds any maximum
        {"(|a)+b", "ab", true, R"("b"@1)"},
        {"(a|)+b", "ab", true, R"("ab"@0)"},
        // Case-insensitive mode: subject characters are lowercased, the pattern is not.
        {"[a-z]+", "ABC", false, R"("ABC"@0)"},
        {"[A-Z]", "a", false, R"("a"@0)"},
        {"[A]", "a", false, "none"},
        {"[^A]", "A", false, R"("A"@0)"},
        {"ß", "ẞ", false, R"("ẞ"@0)"},
        {"k", "\u212A", false, "\"\u212A\"@0"},
        {"i", "\u0130", false, "\"\u0130\"@0"},
        {R"((a)\1)", "aA", false, R"("aA"@0)"},
        {R"((A)\1)", "Aa", true, "none"},
        // Bytes outside well-formed UTF-8 are characters of their own.
        {".", "\xFF", true, "\"\xFF\"@0"},
        {"[^a]b",
         "\xE2\x82"
         "b",
         true,
         "\"\x82"
         "b\"@1"},
        {"a",
         "\xFF"
         "a",
         true, R"("a"@1)"},
        {R"(.*\.php$)", "/\xC3\x28.php", true, "\"/\xC3\x28.php\"@0"},
    };
    for (const auto& [pattern, subject, case_sensitive, expected] : cases) {
        const Regex regex = compiled(pattern);
        auto matches = find_matches(regex, subject, case_sensitive);
        const auto first = matches.next_match();
        EXPECT_EQ(show(first), expected) << pattern << " on \"" << subject << "\" case_sensitive=" << case_sensitive;
        // has_match() may take a shortcut, so each row also checks it against the search.
        EXPECT_EQ(has_match(regex, subject, case_sensitive), first.has_value()) << pattern << " on " << subject;
        // Shows that a "none" is a real answer and not an abandoned search.
        EXPECT_FALSE(matches.exhausted()) << pattern;
    }
}

TEST(Matcher, SuccessiveMatches) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::string_view expected; // every match in order
    };
    // For "a*" on "baa" the empty match at 0 moves the start to 1, "aa" ends at 3, and no further
    // empty match is reported at the end of the subject. In "aba" the first match leaves "a" in
    // the slot, so \1 extends the second match to "ba"; in "bb" the slot is still empty and each
    // match is a single "b".
    const Case cases[] = {
        {"a", "aba", R"("a"@0 "a"@2)"},
        {"ab", "abab", R"("ab"@0 "ab"@2)"},
        {"a*", "baa", R"(""@0 "aa"@1)"},
        {"", "ab", R"(""@0 ""@1)"},
        {"", "", R"(""@0)"},
        {"x*", "", R"(""@0)"},
        {"$", "", R"(""@0)"},
        {"^a", "aa", R"("a"@0)"},
        {"é*", "aé", R"(""@0 "é"@1)"},
        // Capture slots carry over from one match to the next.
        {R"((a)|b\1)", "aba", R"("a"@0 "ba"@1)"},
        {R"((a)|b\1)", "bb", R"("b"@0 "b"@1)"},
    };
    for (const auto& [pattern, subject, expected] : cases) {
        const Regex regex = compiled(pattern);
        auto matches = find_matches(regex, subject, true);
        std::string all;
        // The bound keeps a matcher that fails to advance from hanging the test; no row expects
        // more than two matches.
        for (int i = 0; i < 10; ++i) {
            const auto match = matches.next_match();
            if (!match) {
                break;
            }
            if (!all.empty()) {
                all += ' ';
            }
            all += show(match);
        }
        EXPECT_EQ(all, expected) << pattern << " on \"" << subject << "\"";
        // Calling again after the end must be harmless and give nothing once more.
        EXPECT_FALSE(matches.next_match()) << pattern << " keeps answering nothing";
    }
}

TEST(Matcher, CaptureSlots) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::vector<std::string_view> slots;
    };
    // A slot holds what its group took last. In "(a*)*" a final empty repetition overwrites "aa",
    // and in "((a)b)+" both slots come from the second "ab". For "(.*)/(.*)" the first group runs
    // to the last position where a slash follows, offset 4, which gives "/usr" and "lib".
    const Case cases[] = {
        {"([a-z]+)@([a-z]+)", "me@host", {"me", "host"}},
        {R"((a+)-\1)", "aa-aa", {"aa"}},
        {R"((a)|b\1)", "b", {""}},
        {"(a*)*", "aa", {""}},
        {"((a)b)+", "abab", {"ab", "a"}},
        {"(x)?y", "y", {""}},
        {"(a|(b))+", "ab", {"b", "b"}},
        {"(.*)/(.*)", "/usr/lib", {"/usr", "lib"}},
    };
    for (const auto& [pattern, subject, slots] : cases) {
        const Regex regex = compiled(pattern);
        // Asserted first because capture() requires a slot below group_count().
        ASSERT_EQ(regex.group_count(), slots.size()) << pattern;
        auto matches = find_matches(regex, subject, true);
        // An assertion, since the slots say nothing about this row if there was no match.
        ASSERT_TRUE(matches.next_match()) << pattern << " on " << subject;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            EXPECT_EQ(matches.capture(i), slots[i]) << pattern << " on " << subject << " slot " << i;
        }
    }
}

// Checks the two facts has_match() relies on: a text that every match must contain, and whether
// finding that text, with its anchors, settles the answer.
TEST(Matcher, RequiredLiteralOfPattern) {
    struct Case {
        std::string_view pattern;
        std::string_view required;
        bool decided;
    };
    // Where several pieces are required the longest is expected, and the first among equals: "yz"
    // for "x(ab|cd)yz", "a" for "a(bc)?d". Parts that may be absent, and alternations, contribute
    // nothing, while plain groups join their neighbours, so "a(b(cd))e" gives "abcde". A leading
    // ".*" keeps a pattern decided because it matches anything, but ".+x$" is not decided, as a
    // character must precede the "x".
    const Case cases[] = {
        {R"(.*\.php$)", ".php", true},     {R"(.*?\.php$)", ".php", true},  {"^/api", "/api", true},
        {"abc$", "abc", true},             {"^abc$", "abc", true},          {"abc", "abc", true},
        {"^.*abc", "abc", true},           {R"(\.\*x)", ".*x", true},       {"caf\xc3\xa9$", "caf\xc3\xa9", true},
        {".+x$", "x", false},              {"a(bc)?d", "a", false},         {"x(ab|cd)yz", "yz", false},
        {"(ab)+c", "ab", false},           {"(ab)*c", "c", false},          {"a{2,3}bc", "bc", false},
        {"(abc){1,}", "abc", false},       {"(abc){0,2}d", "d", false},     {"[ab]cd", "cd", false},
        {"[^x]yz$", "yz", false},          {R"((a)\1b)", "a", false},       {"a(b(cd))e", "abcde", false},
        {"a^bc", "abc", false},            {"php|html", "", false},         {"^$", "", false},
        {".*", "", false},                 {"(x|y)*", "", false},           {"x?", "", false},
    };
    for (const auto& [pattern, required, decided] : cases) {
        const Regex regex = compiled(pattern);
        EXPECT_EQ(regex.required_literal(), required) << pattern;
        EXPECT_EQ(regex.decided_by_literal(), decided) << pattern;
    }
}

// has_match answers from the required literal where it can (a subject
// without it, or a pattern that is a literal with anchors); the full search
// of find_matches must give the same answer for every row.
TEST(Matcher, LiteralShortcutsAgreeWithSearch) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        bool case_sensitive;
        bool expected;
    };
    // Many rows contain the literal and still must not match, since its presence alone is not
    // enough: "abd" has the "a" of "a(bc)?d", and "x" has the "x" of ".+x$" but nothing before it.
    // The rows that ignore case show why the bytes cannot be compared directly: "xABCx" lacks
    // "abc" yet matches, and "ABC" contains the pattern "ABC" yet does not, because only the
    // subject is lowercased.
    const Case cases[] = {
        {R"(.*\.php$)", "/index.php", true, true},      {R"(.*\.php$)", "/index.php/x", true, false},
        {R"(.*\.php$)", "/a.php.php", true, true},      {R"(.*\.php$)", ".php", true, true},
        {R"(.*\.php$)", "", true, false},               {R"(.*\.php$)", "/X.PHP", true, false},
        {R"(.*\.php$)", "/X.PHP", false, true},         {R"(.*?\.php$)", "/a.php", true, true},
        {"^/api", "/api/x", true, true},                {"^/api", "/x/api", true, false},
        {"abc$", "xabc", true, true},                   {"abc$", "abcx", true, false},
        {"^abc$", "abc", true, true},                   {"^abc$", "abcabc", true, false},
        {"abc", "xxabcxx", true, true},                 {"abc", "ab", true, false},
        {"abc", "xABCx", false, true},                  {"ABC", "ABC", false, false},
        {"^.*abc", "zzabc", true, true},
        {R"(\.\*x)", "a.*x", true, true},               {R"(\.\*x)", "a.x", true, false},
        {"caf\xc3\xa9$", "/caf\xc3\xa9", true, true},   {"caf\xc3\xa9$", "/caf\xc3", true, false},
        {"caf\xc3\xa9$", "/caf\xc3\xa9\xff", true, false},
        {"\xc3\xa9", "\xe2\x82\xac\xc3\xa9", true, true},
        {".+x$", "x", true, false},                     {".+x$", "ax", true, true},
        {"a(bc)?d", "ad", true, true},                  {"a(bc)?d", "abcd", true, true},
        {"a(bc)?d", "abd", true, false},                {"a(bc)?d", "d", true, false},
        {"x(ab|cd)yz", "xcdyz", true, true},            {"x(ab|cd)yz", "xabyz", true, true},
        {"x(ab|cd)yz", "xyz", true, false},             {"(ab)+c", "ababc", true, true},
        {"(ab)+c", "ac", true, false},                  {"(ab)+c", "abab", true, false},
        {"(ab)*c", "c", true, true},                    {"a{2,3}bc", "aabc", true, true},
        {"a{2,3}bc", "bc", true, false},                {"(abc){1,}", "xabcabc", true, true},
        {"(abc){0,2}d", "d", true, true},               {"[ab]cd", "bcd", true, true},
        {"[ab]cd", "cd", true, false},                  {"[^x]yz$", "ayz", true, true},
        {"[^x]yz$", "xyz", true, false},                {R"((a)\1b)", "aab", true, true},
        {R"((a)\1b)", "ab", true, false},               {"a(b(cd))e", "abcde", true, true},
        {"a(b(cd))e", "abce", true, false},             {"a^bc", "abc", true, false},
        {"php|html", "x.html", true, true},             {"^$", "", true, true},
        {"(x|y)*", "", true, true},                     {"a*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaa"), true, false},
    };
    for (const auto& [pattern, subject, case_sensitive, expected] : cases) {
        const Regex regex = compiled(pattern);
        const bool searched = find_matches(regex, subject, case_sensitive).next_match().has_value();
        // Both answers are held against the expected value and not just against each other, so a
        // failure shows which path is wrong and a shared mistake is noticed.
        EXPECT_EQ(searched, expected) << pattern << " on \"" << subject << "\" case_sensitive=" << case_sensitive;
        EXPECT_EQ(has_match(regex, subject, case_sensitive), expected)
            << pattern << " on \"" << subject << "\" case_sensitive=" << case_sensitive;
    }
}

// A pattern decided by its literal is answered by one comparison, however
// long the subject, where the backtracking search would run out of steps.
TEST(Matcher, LiteralPatternNeverRunsOutOfSteps) {
    // 1 << 20 is 1048576 start positions before the match. With more than sixteen "a"s to try at
    // each, a plain search passes the default limit of 2^24 trials before it gets there.
    const std::string subject = std::string(1 << 20, 'a') + "needle";
    const Regex regex = compiled("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaneedle");
    // Without this the check below would no longer be about the literal comparison.
    ASSERT_TRUE(regex.decided_by_literal());
    EXPECT_TRUE(has_match(regex, subject));
}

TEST(Matcher, AbandonsRunawaySearches) {
    // Forty optional "a"s, then forty required ones and a "b" that the subject lacks. Each "a?"
    // tries the remaining pattern once with and once without its "a", so the work doubles per
    // item.
    std::string optionals;
    std::string letters;
    for (int i = 0; i < 40; ++i) {
        optionals += "a?";
        letters += "a";
    }
    std::string deep;
    // Each "a?" that takes its "a" looks ahead through the next one, so the nesting grows by one
    // per item and passes kMaxMatchDepth. The subject needs as many "a"s, or the chain would end
    // early.
    for (std::size_t i = 0; i < kMaxMatchDepth + 100; ++i) {
        deep += "a?";
    }
    struct Case {
        std::string pattern;
        std::string subject;
        // The first two rows use small limits so that they give up quickly; the third keeps the
        // default so that depth is what stops it.
        std::uint64_t step_limit;
    };
    const Case cases[] = {
        {optionals + letters + "b", letters, 1000000},                     // exponential in the pattern
        {"a*a*a*a*a*a*a*b", std::string(200, 'a'), 100000},                // polynomial of high degree
        {deep, std::string(kMaxMatchDepth + 100, 'a'), kDefaultStepLimit}, // continuation nesting
    };
    for (const auto& [pattern, subject, step_limit] : cases) {
        const Regex regex = compiled(pattern);
        auto matches = find_matches(regex, subject, true, step_limit);
        EXPECT_FALSE(matches.next_match()) << pattern.substr(0, 30);
        // The first two patterns have no match anyway, so only exhausted() tells an abandoned
        // search from a finished one. The third would match, and is still reported as nothing.
        EXPECT_TRUE(matches.exhausted()) << pattern.substr(0, 30);
        // An abandoned iterator stays finished; the next call must not resume the search.
        EXPECT_FALSE(matches.next_match()) << pattern.substr(0, 30);
    }
}

} // namespace
} // namespace brenvale::regex
