// brenvale::regex matcher — searches a subject text for a compiled Regex.
//
// The matcher backtracks in a deliberately limited way, and that is what
// decides which texts a pattern matches:
//   - "*", "+" and "?" choose their number of repetitions by looking ahead at
//     the rest of the top-level pattern only, never at what follows them
//     inside a group: "a*ab" matches "aab" but "(a*ab)" does not;
//   - an alternation commits to its first branch that matches: "(x|xy)z" does
//     not match "xyz";
//   - "{min,max}" never backs off and fails when the run is longer than max:
//     "a{2,3}" finds "aaa" at offset 1 of "aaaa".
// A search tries each start position in turn, one character further after a
// failure, and reports the first place where the pattern matches.
//
// Subjects are UTF-8; a byte that is not part of a well-formed sequence is one
// character of its own that "." and negated classes match and nothing else.
//
// Matching never changes the Regex, so one Regex may serve any number of
// threads at once; each search needs its own Matches. Work is bounded: a search
// that would need more than a step limit of node trials, or nest deeper than
// kMaxMatchDepth, is abandoned and reports no match (see Matches::exhausted).
#pragma once

#include "regex/detail/small_vector.hpp"
#include "regex/regex.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvale::regex {

// One result of a search: the matched piece of the subject and the byte
// offset of its first character.
struct Match {
    std::string_view text;
    std::size_t offset = 0;
    friend bool operator==(const Match&, const Match&) = default;
};

// Node trials one next_match() call may make before it gives up.
inline constexpr std::uint64_t kDefaultStepLimit = std::uint64_t{1} << 24;
// Nesting of node trials; it bounds the stack a search uses to about 1 MiB.
inline constexpr std::size_t kMaxMatchDepth = 1000;

namespace detail {
struct Slot {
    std::size_t begin = 0;
    std::size_t length = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
};
using Captures = SmallVector<Slot, 4>;
} // namespace detail

// The iterator over the matches of one Regex in one subject. It refers to
// both: the Regex and the subject text must outlive it.
class Matches {
public:
    // The next match after the previous one, or nothing when there is none
    // left or the search was abandoned (exhausted()). After an empty match the
    // next call starts one character further, so every call makes progress.
    [[nodiscard]] std::optional<Match> next_match();

    // The text of capture slot `slot` (group index - 1) as left by the last
    // match; empty before the first match or for a group that took no part.
    // slot must be below the Regex's group_count().
    [[nodiscard]] std::string_view capture(std::size_t slot) const {
        return text_.substr(captures_[slot].begin, captures_[slot].length);
    }

    // True once a search ran out of its step limit or nesting depth; no
    // further match is reported then.
    [[nodiscard]] bool exhausted() const { return exhausted_; }

private:
    friend Matches find_matches(const Regex& regex, std::string_view text, bool case_sensitive,
                                std::uint64_t step_limit);

    Matches(const Regex& regex, std::string_view text, bool case_sensitive, std::uint64_t step_limit);

    const Regex* regex_;
    std::string_view text_;
    std::size_t start_ = 0;
    detail::Captures captures_;
    std::uint64_t step_limit_;
    bool case_sensitive_;
    bool first_call_ = true;
    bool exhausted_ = false;
};

// Starts a search of regex over text. With case_sensitive false every subject
// character is replaced by the first character of its Unicode lowercase
// mapping before it is compared (pattern characters are not converted, so an
// uppercase letter in the pattern then matches nothing; class ranges are
// lowercased at both ends).
[[nodiscard]] Matches find_matches(const Regex& regex, std::string_view text, bool case_sensitive,
                                   std::uint64_t step_limit = kDefaultStepLimit);

// True when regex matches anywhere in text: the same answer as
// find_matches(regex, text, case_sensitive).next_match().has_value(), without
// building the iterator (no heap allocation for patterns with up to four
// groups). This is the call for route lookups. A search abandoned for its
// step limit or depth answers false. A case-sensitive search first looks for
// the pattern's required literal (Regex::required_literal) and answers false
// without a search when the subject lacks it; a pattern decided by its
// literal (Regex::decided_by_literal) is answered by that comparison alone,
// so it never runs out of steps.
[[nodiscard]] bool has_match(const Regex& regex, std::string_view text, bool case_sensitive = true);

} // namespace brenvale::regex
