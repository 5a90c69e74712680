// brenvale::regex — the server's own small regular-expression language.
//
// compile() turns a UTF-8 pattern into a Regex: a tree of Nodes. The language
// has literal characters, ".", the anchors "^" and "$", classes "[...]" and
// "[^...]" with ranges, capturing groups "(...)", alternation "|", the
// quantifiers "*", "+", "?" (each with a lazy form "*?", "+?", "??"), counted
// repetition "{min,max}" and back-references "\1" / "\k<1>". A backslash
// before any other character stands for that character. There are no escape
// classes, no non-capturing groups and no inline flags.
//
// A Regex is immutable once compiled and may be shared by any number of
// threads; matching it (matcher.hpp) never changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvale::regex {

enum class NodeKind : std::uint8_t {
    Start,         // "^"
    End,           // "$"
    Char,          // a literal character: c
    Sequence,      // nodes(), matched one after another
    Group,         // "(...)": inner(), index
    Alternation,   // "a|b": branches(), at least two
    AnyChar,       // "."
    Optional,      // "?" / "??": inner(), lazy
    OneOrMore,     // "+" / "+?": inner(), lazy
    ZeroOrMore,    // "*" / "*?": inner(), lazy
    BackReference, // "\1", "\k<1>": index
    CharRange,     // "a-z" inside a class: from, to
    CharClass,     // "[...]": items(), each a Char or a CharRange
    CountedRepeat, // "{2,5}": min, max, inner()
    NegatedClass,  // "[^...]": char_class()
};

// One node of a compiled pattern. A node owns the nodes inside it; which
// fields mean something depends on kind (see NodeKind).
struct Node {
    NodeKind kind = NodeKind::Sequence;
    bool lazy = false;                // Optional, OneOrMore, ZeroOrMore
    char32_t c = 0;                   // Char
    char32_t from = 0;                // CharRange
    char32_t to = 0;                  // CharRange
    std::uint64_t index = 0;          // Group (from 1), BackReference
    std::optional<std::uint64_t> min; // CountedRepeat; absent when written empty
    std::optional<std::uint64_t> max; // CountedRepeat; absent when written empty
    // Sequence: its nodes; Alternation: its branches; CharClass: its items;
    // Group, Optional, OneOrMore, ZeroOrMore, CountedRepeat: the one inner node;
    // NegatedClass: the one CharClass.
    std::vector<Node> children;

    [[nodiscard]] const Node& inner() const { return children.front(); }
    [[nodiscard]] const Node& char_class() const { return children.front(); }
    [[nodiscard]] std::span<const Node> nodes() const { return children; }
    [[nodiscard]] std::span<const Node> branches() const { return children; }
    [[nodiscard]] std::span<const Node> items() const { return children; }

    friend bool operator==(const Node&, const Node&) = default;
};

// The failure of compile(). Displaying it gives the message alone.
class RegexError {
public:
    explicit RegexError(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const std::string& message() const { return message_; }
    friend bool operator==(const RegexError&, const RegexError&) = default;

private:
    std::string message_;
};
std::ostream& operator<<(std::ostream& out, const RegexError& error);

namespace detail {
struct Engine;

// What compile() learns about a pattern to cut a search short without
// changing its result (used by the matcher).
struct SearchPlan {
    // The first top-level node is "^": once a start position fails, no later
    // one can match.
    bool anchored_start = false;
    // When set: the top-level nodes before this index always consume a fixed
    // number of characters, this node is "." under "*" or "+", and what comes
    // after it does not depend on where the match started. An attempt that
    // fails at or after this node therefore ends the search.
    std::optional<std::size_t> stop_index;
    // For each top-level node, the run of Char nodes that starts there: its
    // UTF-8 text (literal_text.substr(begin, length)) and its node count;
    // both empty when the node is not a Char.
    struct Literal {
        std::size_t begin = 0;
        std::size_t length = 0;
        std::size_t nodes = 0;
    };
    std::string literal_text;
    std::vector<Literal> literals;
    // Bytes that every match contains, in a case-sensitive search: the
    // longest run of characters that any successful trial consumes one after
    // another (the top-level sequence, groups and sequences inside it, and
    // the inner node of a repetition that must match at least once). Empty
    // when the pattern has none. A subject without them cannot match.
    std::string required;
    // A pattern that is only `required` with anchors (and at most a leading
    // ".*" or ".*?") is decided, in a case-sensitive search, by a comparison
    // of bytes alone: "abc" and ".*abc" by containment, "^abc" by prefix,
    // "abc$" and ".*abc$" by suffix, "^abc$" by equality.
    enum class Decided : std::uint8_t { No, Contains, StartsWith, EndsWith, Equals };
    Decided decided = Decided::No;
};
} // namespace detail

// A compiled pattern: its top-level nodes, matched one after another, and
// the number of groups, which is also the number of capture slots.
class Regex {
public:
    [[nodiscard]] std::span<const Node> nodes() const { return nodes_; }
    [[nodiscard]] std::uint64_t group_count() const { return group_count_; }
    // The bytes every match contains when the search is case-sensitive
    // (SearchPlan::required); empty when compile() found none.
    [[nodiscard]] std::string_view required_literal() const { return plan_.required; }
    // True when a case-sensitive has_match() of this pattern is a byte
    // comparison with required_literal(), without the backtracking matcher.
    [[nodiscard]] bool decided_by_literal() const { return plan_.decided != detail::SearchPlan::Decided::No; }

private:
    friend std::expected<Regex, RegexError> compile(std::string_view pattern);
    friend struct detail::Engine;

    std::vector<Node> nodes_;
    std::uint64_t group_count_ = 0;
    detail::SearchPlan plan_;
};

// Groups, quantifiers and unmatched ")" may nest at most this deep in a
// pattern; deeper patterns are rejected with "Pattern nested too deeply".
inline constexpr std::size_t kMaxNesting = 256;

// Compiles a UTF-8 pattern. Fails with the message of the first error:
//   "Expected character after {c}"      a pattern ending after "\", "[" or "[^",
//                                       or a class item / range that ends it
//   "Expected pattern before '{c}'"     "*", "+", "?" or "{" with nothing to repeat
//   "Missing closing '}'"               "{" with no "}" after it
//   "Range must be split by ','. Ex: {12,15}"
//   "Error parsing number"              a bound that is not [+]digits fitting 64 bits
//   "Expectend end of range [.. - ..]"  a class range ending in "]"
//   "Trying to recall uncaptured"       a back-reference to 0 or to a group not yet
//                                       opened (any number too large for 64 bits)
//   "Expected closing '>'"              "\k<" not closed by ">"
//   "Missing closing ')'"               the pattern ends with a group open
//   "Back-reference number must be ASCII digits"
//   "Pattern nested too deeply"         more than kMaxNesting levels
//   "Pattern is not valid UTF-8"
[[nodiscard]] std::expected<Regex, RegexError> compile(std::string_view pattern);

// A compact, stable text form of a node tree for logs and tests, e.g.
// "ZeroOrMore(AnyChar) Char(.) Char(p) End" for ".*\.p$". Lazy quantifiers
// read "ZeroOrMore(lazy, ...)"; characters below U+0021 and U+007F read U+XXXX.
[[nodiscard]] std::string describe(const Node& node);
[[nodiscard]] std::string describe(std::span<const Node> nodes);

} // namespace brenvale::regex
