/*
 * Checks what the regex compiler makes of a pattern, without matching any input. Each pattern goes
 * through compile: for accepted ones describe turns the resulting nodes into text that is compared
 * with an expected tree, and for rejected ones the error's message is compared. The tests share no
 * state, and the tables serve as a reference for the accepted syntax, its corner cases and the
 * nesting limit.
 */
#include "regex/regex.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace brenvale::regex {
namespace {

// Rows pin the shape of the tree as well as its meaning. The first branch of an alternation stays
// bare when it is a single node, while later branches are wrapped: "a|b" gives Char(a) next to
// Sequence(Char(b)), but "ab|cd" wraps both. An unmatched ')' is no error; it gathers what stands
// to its left, so the star in "ab)*" repeats both characters.
TEST(Compile, BuildsNodeTrees) {
    struct Case {
        std::string_view pattern;
        // The top-level nodes in pattern order, separated by spaces with no enclosing Sequence, so
        // an empty pattern gives an empty text.
        std::string_view tree;
        // Counts capturing parentheses only: an unmatched ')' may add a Sequence but no group, so
        // "(a))" still has 1. Numbers follow the opening parentheses, which makes the outer group
        // of "((a)(b))" number 1 and the inner ones 2 and 3.
        std::uint64_t groups;
    };
    // Several rows differ by one character on purpose. A '?' after '*', '+' or '?' makes that
    // repeat lazy, but after a counted repeat it is a new Optional. Reversed bounds such as {3,1}
    // and [z-a] compile as written. A backslash escapes the start of a class item but is itself
    // the end of the range in "[a-\]". "\k" without '<' is a plain k, and "\10" is read as group
    // 10, not as group 1 followed by a zero.
    const Case cases[] = {
        {R"(.*\.php$)", "ZeroOrMore(AnyChar) Char(.) Char(p) Char(h) Char(p) End", 0},
        {"", "", 0},
        {"$^.", "End Start AnyChar", 0},
        {"a b", "Char(a) Char(U+0020) Char(b)", 0},
        {"]}-<>", "Char(]) Char(}) Char(-) Char(<) Char(>)", 0},
        {"é€𝄞", "Char(é) Char(€) Char(𝄞)", 0},
        {"a|b", "Alternation(Char(a) | Sequence(Char(b)))", 0},
        {"(a|b)c", "Group(1, Alternation(Char(a) | Sequence(Char(b)))) Char(c)", 1},
        {"ab|cd", "Alternation(Sequence(Char(a) Char(b)) | Sequence(Char(c) Char(d)))", 0},
        {"a|", "Alternation(Char(a) | Sequence())", 0},
        {"|a", "Alternation(Sequence() | Sequence(Char(a)))", 0},
        {"a||b", "Alternation(Char(a) | Sequence() | Sequence(Char(b)))", 0},
        {"((a)(b))", "Group(1, Sequence(Group(2, Sequence(Char(a))) Group(3, Sequence(Char(b)))))", 3},
        {"()", "Group(1, Sequence())", 1},
        {"a**", "ZeroOrMore(ZeroOrMore(Char(a)))", 0},
        {"a*?", "ZeroOrMore(lazy, Char(a))", 0},
        {"a+?b??", "OneOrMore(lazy, Char(a)) Optional(lazy, Char(b))", 0},
        {"a*??", "Optional(ZeroOrMore(lazy, Char(a)))", 0},
        {"^*$+", "ZeroOrMore(Start) OneOrMore(End)", 0},
        {"[ab]?(x)+\\1*",
         "Optional(CharClass(Char(a) Char(b))) OneOrMore(Group(1, Sequence(Char(x)))) "
         "ZeroOrMore(BackReference(1))",
         1},
        {"a{,3}", "CountedRepeat{,3}(Char(a))", 0},
        {"a{2,}", "CountedRepeat{2,}(Char(a))", 0},
        {"a{,}", "CountedRepeat{,}(Char(a))", 0},
        {"a{+2,3}", "CountedRepeat{2,3}(Char(a))", 0},
        {"a{1,2,x}", "CountedRepeat{1,2}(Char(a))", 0},
        {"a{3,1}", "CountedRepeat{3,1}(Char(a))", 0},
        {"a{0,18446744073709551615}", "CountedRepeat{0,18446744073709551615}(Char(a))", 0},
        {"a{2,3}?", "Optional(CountedRepeat{2,3}(Char(a)))", 0},
        {"[]", "CharClass()", 0},
        {"[^]", "NegatedClass(CharClass())", 0},
        {"[-a]", "CharClass(Char(-) Char(a))", 0},
        {"[+--]", "CharClass(CharRange(+--))", 0},
        {R"([a\]])", "CharClass(Char(a) Char(]))", 0},
        {R"([\d])", "CharClass(Char(d))", 0},
        {R"([\]-a])", "CharClass(CharRange(]-a))", 0},
        {R"([a-\])", "CharClass(CharRange(a-\\))", 0},
        {"[a-z0-9_^]", "CharClass(CharRange(a-z) CharRange(0-9) Char(_) Char(^))", 0},
        {"[z-a]", "CharClass(CharRange(z-a))", 0},
        {"[^/]+$", "OneOrMore(NegatedClass(CharClass(Char(/)))) End", 0},
        {"[é-ü]", "CharClass(CharRange(é-ü))", 0},
        {R"(\.\\\n\d\(\[\k\kx)", "Char(.) Char(\\) Char(n) Char(d) Char(() Char([) Char(k) Char(k) Char(x)", 0},
        {R"((a)\1)", "Group(1, Sequence(Char(a))) BackReference(1)", 1},
        {R"((a\1))", "Group(1, Sequence(Char(a) BackReference(1)))", 1},
        {R"((a)\k<1>)", "Group(1, Sequence(Char(a))) BackReference(1)", 1},
        {R"((a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10)",
         "Group(1, Sequence(Char(a))) Group(2, Sequence(Char(b))) Group(3, Sequence(Char(c))) "
         "Group(4, Sequence(Char(d))) Group(5, Sequence(Char(e))) Group(6, Sequence(Char(f))) "
         "Group(7, Sequence(Char(g))) Group(8, Sequence(Char(h))) Group(9, Sequence(Char(i))) "
         "Group(10, Sequence(Char(j))) BackReference(10)",
         10},
        {R"((a)\01)", "Group(1, Sequence(Char(a))) BackReference(1)", 1},
        {"a)b", "Sequence(Char(a)) Char(b)", 0},
        {"ab)*", "ZeroOrMore(Sequence(Char(a) Char(b)))", 0},
        {"a|b)c", "Alternation(Char(a) | Sequence(Char(b))) Char(c)", 0},
        {"(a))", "Sequence(Group(1, Sequence(Char(a))))", 1},
    };
    for (const auto& [pattern, tree, groups] : cases) {
        const auto regex = compile(pattern);
        // Must be an ASSERT: the checks below use the compiled value, which a failed compile does
        // not have. It ends the whole test, so the rows after a failing one are not tried.
        ASSERT_TRUE(regex) << pattern << ": " << regex.error();
        EXPECT_EQ(describe(regex->nodes()), tree) << pattern;
        EXPECT_EQ(regex->group_count(), groups) << pattern;
    }
}

// The text is compared in full, so changing the wording, spelling or punctuation of an error in
// the compiler needs the same change here.
TEST(Compile, RejectsWithExactMessages) {
    struct Case {
        std::string pattern;
        std::string_view message;
    };
    // Some rows fix which error wins or where a limit lies. 18446744073709551616 is one more than
    // a 64-bit unsigned number can hold, while the value just below it is accepted as a bound in
    // the table above. "[ab" names b, the last character read, and "[é" names the whole character
    // and not one of its bytes. The last three rows hold a byte that UTF-8 never uses, an overlong
    // form and an encoded surrogate.
    const Case cases[] = {
        {"*a", "Expected pattern before '*'"},
        {"(+)", "Expected pattern before '+'"},
        {"a|*", "Expected pattern before '*'"},
        {"?", "Expected pattern before '?'"},
        {"a(*)", "Expected pattern before '*'"},
        {"{1,2}", "Expected pattern before '{'"},
        {"{", "Expected pattern before '{'"},
        {"a{2}", "Range must be split by ','. Ex: {12,15}"},
        {"a{}", "Range must be split by ','. Ex: {12,15}"},
        {"a{2,3", "Missing closing '}'"},
        {"a{", "Missing closing '}'"},
        {"a{1, 2}", "Error parsing number"},
        {"a{-1,2}", "Error parsing number"},
        {"a{+,2}", "Error parsing number"},
        {"a{1,x,}", "Error parsing number"},
        {"a{١,}", "Error parsing number"},
        {"a{18446744073709551616,}", "Error parsing number"},
        {"[", "Expected character after ["},
        {"[^", "Expected character after ["},
        {R"([\)", "Expected character after ["},
        {"[a", "Expected character after a"},
        {"[a-", "Expected character after a"},
        {"[a-z", "Expected character after a"},
        {"[ab", "Expected character after b"},
        {R"([\])", "Expected character after ]"},
        {"[é", "Expected character after é"},
        {"[a-]", "Expectend end of range [.. - ..]"},
        {R"(\)", "Expected character after \\"},
        {R"(a\)", "Expected character after \\"},
        {R"(\1)", "Trying to recall uncaptured"},
        {R"(\0)", "Trying to recall uncaptured"},
        {R"((a)\2)", "Trying to recall uncaptured"},
        {R"((a)\k<>)", "Trying to recall uncaptured"},
        {R"((a)\k<0>)", "Trying to recall uncaptured"},
        {R"((a)\99999999999999999999999)", "Trying to recall uncaptured"},
        {R"((a)\k<1)", "Expected closing '>'"},
        {R"((a)\k<1x)", "Expected closing '>'"},
        {R"((a)\k<)", "Expected closing '>'"},
        {R"((a)\١)", "Back-reference number must be ASCII digits"},
        {R"((a)\1²)", "Back-reference number must be ASCII digits"},
        {"(a", "Missing closing ')'"},
        {"((a)", "Missing closing ')'"},
        {"(", "Missing closing ')'"},
        {"a\xFF", "Pattern is not valid UTF-8"},
        {"\xC0\xAF", "Pattern is not valid UTF-8"},
        {"\xED\xA0\x80", "Pattern is not valid UTF-8"},
    };
    for (const auto& [pattern, message] : cases) {
        const auto regex = compile(pattern);
        // The streamed text is evaluated only when the assertion fails, which is when a compiled
        // value exists, so reading the nodes here is valid.
        ASSERT_FALSE(regex) << pattern << " compiled to " << describe(regex->nodes());
        EXPECT_EQ(regex.error().message(), message) << pattern;
    }
}

// Tries both sides of kMaxNesting, counting the innermost character as a level. With a limit of 9,
// for example, 4 groups need 2 * 4 + 1 = 9 levels and compile, while 5 need 11 and fail; 8 stars
// over one character need 9 levels and 9 stars need 10.
TEST(Compile, BoundsNesting) {
    const auto groups = [](std::size_t n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
    const auto stars = [](std::size_t n) { return std::string("a").append(n, '*'); };
    // Each ')' here has no opening partner and wraps all that came before it, so 300 repetitions
    // nest 300 sequences around the first character. The row expects a failure, which holds only
    // while kMaxNesting is at most 300.
    std::string unmatched;
    for (int i = 0; i < 300; ++i) {
        unmatched += "a)";
    }
    struct Case {
        std::string pattern;
        bool compiles;
    };
    // The row of 100000 opening parentheses also lacks every closing one. Expecting the nesting
    // error for it means that the depth has to be checked on the way down, before the end of the
    // pattern is reached.
    const Case cases[] = {
        // A group is two levels (the group and its sequence) above its contents.
        {groups((kMaxNesting - 1) / 2), true}, {groups((kMaxNesting + 1) / 2), false}, {stars(kMaxNesting - 1), true},
        {stars(kMaxNesting), false},           {std::string(100000, '('), false},      {unmatched, false},
    };
    for (const auto& [pattern, compiles] : cases) {
        const auto regex = compile(pattern);
        // Only the first 40 characters are printed, since a failing row could otherwise put 100000
        // of them in the test output.
        EXPECT_EQ(regex.has_value(), compiles) << pattern.substr(0, 40) << "... (" << pattern.size() << " chars)";
        // A pattern that compiled has no error to read, so the message is checked on failure only.
        if (!regex) {
            EXPECT_EQ(regex.error().message(), "Pattern nested too deeply") << pattern.substr(0, 40);
        }
    }
}

TEST(Compile, ErrorDisplaysItsMessageAlone) {
    std::ostringstream out;
    // The temporary result lives until the end of this statement, long enough for its error to be
    // written.
    out << compile("a{2}").error();
    EXPECT_EQ(out.str(), "Range must be split by ','. Ex: {12,15}");
}

} // namespace
} // namespace brenvale::regex
