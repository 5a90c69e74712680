#include "regex/matcher.hpp"

#include "regex/detail/testing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvale::regex {
namespace {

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
        EXPECT_EQ(has_match(regex, subject, case_sensitive), first.has_value()) << pattern << " on " << subject;
        EXPECT_FALSE(matches.exhausted()) << pattern;
    }
}

TEST(Matcher, SuccessiveMatches) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::string_view expected; // every match in order
    };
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
        EXPECT_FALSE(matches.next_match()) << pattern << " keeps answering nothing";
    }
}

TEST(Matcher, CaptureSlots) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::vector<std::string_view> slots;
    };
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
        ASSERT_EQ(regex.group_count(), slots.size()) << pattern;
        auto matches = find_matches(regex, subject, true);
        ASSERT_TRUE(matches.next_match()) << pattern << " on " << subject;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            EXPECT_EQ(matches.capture(i), slots[i]) << pattern << " on " << subject << " slot " << i;
        }
    }
}

TEST(Matcher, AbandonsRunawaySearches) {
    std::string optionals;
    std::string letters;
    for (int i = 0; i < 40; ++i) {
        optionals += "a?";
        letters += "a";
    }
    std::string deep;
    for (std::size_t i = 0; i < kMaxMatchDepth + 100; ++i) {
        deep += "a?";
    }
    struct Case {
        std::string pattern;
        std::string subject;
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
        EXPECT_TRUE(matches.exhausted()) << pattern.substr(0, 30);
        EXPECT_FALSE(matches.next_match()) << pattern.substr(0, 30);
    }
}

} // namespace
} // namespace brenvale::regex
