// Checks the matcher against a plain transcription of its algorithm: every
// start position tried, every trial on a full copy of the state, no skipping.
// The matcher's search shortcuts (stopping after a failed ".*" attempt or a
// failed "^" attempt, skipping to the next literal after ".*") and its cheap
// state copies must not change a single result.
#include "regex/matcher.hpp"

#include "regex/detail/testing.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brenvale::regex {
namespace {

// A capture as a byte range of the subject. The default, zero bytes at offset 0, reads as empty
// text, which is what a group that took no part must give.
struct Piece {
    std::size_t begin = 0;
    std::size_t length = 0;
    friend bool operator==(const Piece&, const Piece&) = default;
};

// A group that has been entered but not yet left: its 1-based index and the byte where it began.
// Its end is unknown until record() supplies the current position.
struct Open {
    std::uint64_t index;
    std::size_t begin;
    friend bool operator==(const Open&, const Open&) = default;
};

// Everything a trial may change, so copying it is all that is needed to undo a trial. cont is the
// index of the first top-level node after the one being matched, where rest() resumes. Equality
// leaves cont out because nested trials never change it; it compares position and captures to
// detect a repetition that achieved nothing.
struct State {
    std::size_t pos = 0;
    std::size_t cont = 0;
    std::vector<Piece> slots;
    std::vector<Open> open;
    bool operator==(const State& o) const { return pos == o.pos && slots == o.slots && open == o.open; }
};

// Holds views of the Regex's nodes and of the subject, so both must outlive it. next_match()
// drives match() over the top-level nodes, and match() calls rest() or repeat() when a quantifier
// has to look ahead.
class Reference {
public:
    Reference(const Regex& regex, std::string_view text, bool case_sensitive)
        : top_(regex.nodes()), text_(text), case_sensitive_(case_sensitive),
          slots_(static_cast<std::size_t>(regex.group_count())) {}

    // nullopt inside: no match; outer nullopt: out of budget.
    std::optional<std::optional<Match>> next_match() {
        // The budget is renewed for each call and counts node trials over all start positions of
        // that call.
        budget_ = 200000;
        for (;;) {
            // The end of the subject is tried as a start only on the very first call, which lets
            // "$" match an empty subject. On "a" the pattern "$" fails at 0, start_ becomes 1, and
            // the search ends here.
            if (!first_ && start_ >= text_.size()) {
                return std::optional<Match>{};
            }
            first_ = false;
            // Each attempt starts from the captures of the last successful match, so a back
            // reference can still see them, while captures written by a failed attempt are dropped
            // with its state.
            State s{start_, 0, slots_, {}};
            bool ok = true;
            for (std::size_t i = 0; i < top_.size() && ok; ++i) {
                s.cont = i + 1;
                ok = match(top_[i], s);
            }
            // Tested before ok, because once the budget is gone match() answers false everywhere
            // and even an apparent success may rest on such an answer.
            if (budget_ <= 0) {
                return std::nullopt;
            }
            if (ok) {
                const Match found{text_.substr(start_, s.pos - start_), start_};
                slots_ = s.slots;
                start_ = s.pos;
                // An empty match would be found again at the same place, so the next start moves
                // one whole character on. At the end of the subject there is nothing to decode,
                // and the next call stops by itself.
                if (found.text.empty() && start_ < text_.size()) {
                    start_ += decode(start_).second;
                }
                return std::optional<Match>{found};
            }
            // Reached when the first attempt on an empty subject fails; decoding there would read
            // past the end.
            if (start_ >= text_.size()) {
                return std::optional<Match>{};
            }
            start_ += decode(start_).second;
        }
    }

    std::string_view capture(std::size_t i) const { return text_.substr(slots_[i].begin, slots_[i].length); }

private:
    // Returns the character at pos and its byte length; pos must lie before both end and the end
    // of the subject. end cuts the view so that a sequence crossing it counts as ill-formed.
    std::pair<char32_t, std::size_t> decode(std::size_t pos, std::size_t end = std::string_view::npos) const {
        const std::string_view t = text_.substr(0, end);
        std::size_t i = pos;
        UChar32 c = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
        U8_NEXT(t.data(), i, t.size(), c);
#pragma GCC diagnostic pop
        // An ill-formed byte gets a code above U+10FFFF, for example 0xFF becomes 0x1100FF, so it
        // equals no real character. The length is 1 however far U8_NEXT advanced, which makes each
        // stray byte its own character.
        if (c < 0) {
            return {0x110000 + static_cast<unsigned char>(t[pos]), 1};
        }
        return {static_cast<char32_t>(c), i - pos};
    }
    char32_t fold(char32_t c) const {
        return case_sensitive_ || c > 0x10FFFF ? c : static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    }
    // At the end of the subject it returns false and leaves both the position and c untouched;
    // NodeKind::End relies on this failure.
    bool next_char(State& s, char32_t& c) const {
        if (s.pos >= text_.size()) {
            return false;
        }
        const auto [ch, length] = decode(s.pos);
        s.pos += length;
        c = fold(ch);
        return true;
    }
    // Closes the open groups provisionally at the current position, so that a back reference
    // reached through rest() sees what the group has taken so far. In "(a*)\1" on "aaaa" the slot
    // grows with each "a", and two repetitions is the longest count for which \1 still fits.
    static void record(State& s) {
        for (const Open& o : s.open) {
            s.slots[o.index - 1] = {o.begin, s.pos - o.begin};
        }
    }
    // Tells whether the top-level nodes from s.cont on match from this state, without changing it.
    // With no nodes left the answer is true, which is why a quantifier inside the last group gets
    // no guidance from what follows it there.
    bool rest(const State& s) {
        State copy = s;
        for (std::size_t j = s.cont; j < top_.size(); ++j) {
            copy.cont = j + 1;
            if (!match(top_[j], copy)) {
                return false;
            }
        }
        return true;
    }

    // Advances s past what the node matched. After a failure s may be left partly advanced, so a
    // caller that wants to go on after a failure must try on a copy.
    bool match(const Node& node, State& s) {
        if (--budget_ <= 0) {
            return false;
        }
        char32_t c = 0;
        switch (node.kind) {
        case NodeKind::Start:
            return s.pos == 0;
        case NodeKind::End:
            return !next_char(s, c);
        case NodeKind::Char:
            return next_char(s, c) && c == node.c;
        case NodeKind::AnyChar:
            return next_char(s, c);
        case NodeKind::Sequence:
            for (const Node& n : node.nodes()) {
                if (!match(n, s)) {
                    return false;
                }
            }
            return true;
        case NodeKind::Group: {
            s.open.push_back({node.index, s.pos});
            const bool ok = match(node.inner(), s);
            // Must come before pop_back(), or this group's own slot would not be written. Groups
            // around it are updated too.
            record(s);
            s.open.pop_back();
            return ok;
        }
        case NodeKind::Alternation:
            for (const Node& branch : node.branches()) {
                // Each branch starts from a fresh copy, so a failed one leaves no trace. Returning
                // at the first success is what commits the alternation to that branch.
                State copy = s;
                if (match(branch, copy)) {
                    s = copy;
                    return true;
                }
            }
            return false;
        case NodeKind::Optional: {
            State a = s;
            // The item is kept only if the rest of the top level matches after it. For "a?ab" on
            // "ab", taking the "a" leaves "b" for "ab", so it is skipped. The lazy flag plays no
            // part here.
            if (match(node.inner(), a) && rest(a)) {
                s = a;
            }
            return true;
        }
        case NodeKind::OneOrMore:
            if (!match(node.inner(), s)) {
                return false;
            }
            record(s);
            return repeat(node, s);
        case NodeKind::ZeroOrMore:
            record(s);
            return repeat(node, s);
        case NodeKind::BackReference: {
            // An unset slot has length 0, so the loop is skipped and the reference matches the
            // empty text. Otherwise both sides are folded and compared character by character.
            const Piece slot = s.slots[node.index - 1];
            for (std::size_t at = slot.begin; at < slot.begin + slot.length;) {
                const auto [want, length] = decode(at, slot.begin + slot.length);
                at += length;
                if (!next_char(s, c) || c != fold(want)) {
                    return false;
                }
            }
            return true;
        }
        case NodeKind::CharRange:
            // c is already folded, so the ends are folded to match: "[A-Z]" accepts "a" when case
            // is ignored. The Char case above does not fold its pattern character.
            return next_char(s, c) && fold(node.from) <= c && c <= fold(node.to);
        case NodeKind::CharClass: {
            bool any = false;
            for (const Node& item : node.items()) {
                State copy = s;
                any = any || match(item, copy);
            }
            // One character is consumed even if no item matched. NegatedClass depends on that: for
            // "[^a]" on "b" the class fails, yet the position has moved past "b".
            next_char(s, c);
            return any;
        }
        case NodeKind::NegatedClass:
            // The class also fails at the end of the subject, and negating that failure would let
            // "[^a]" match nothing at all.
            if (s.pos >= text_.size()) {
                return false;
            }
            return !match(node.char_class(), s);
        case NodeKind::CountedRepeat: {
            const std::uint64_t min = node.min.value_or(0);
            for (std::uint64_t i = 0; i < min; ++i) {
                if (!match(node.inner(), s)) {
                    return false;
                }
            }
            // Bounds such as "{3,2}" fail even after the minimum was matched.
            if (min > 0 && node.max && min > *node.max) {
                return false;
            }
            std::uint64_t count = min;
            for (;;) {
                State copy = s;
                if (!match(node.inner(), copy)) {
                    return true;
                }
                // Without a maximum, a repetition that changes nothing would go on forever, so it
                // ends the run. With a maximum, empty repetitions are counted until they exceed
                // it.
                if (!node.max && copy == s) {
                    return true;
                }
                s = copy;
                ++count;
                if (node.max && count > *node.max) {
                    return false;
                }
                if (budget_ <= 0) {
                    return false;
                }
            }
        }
        }
        return false;
    }

    // Extends the run one repetition at a time and asks rest() after each. Greedy keeps the
    // longest count after which the rest matches: for "a*ab" on "aab" that is one "a". If no count
    // works, s stays at the end of the run and the nodes after it fail on their own.
    bool repeat(const Node& node, State& s) {
        std::optional<State> best;
        for (;;) {
            if (budget_ <= 0) {
                return false;
            }
            if (node.lazy) {
                // Without the cont test an empty remainder would match at once and "a*?" would
                // take nothing; as it is, it takes the whole of "aaa".
                if (s.cont < top_.size() && rest(s)) {
                    return true;
                }
            } else if (rest(s)) {
                best = s;
            }
            State copy = s;
            if (!match(node.inner(), copy)) {
                break;
            }
            record(copy);
            // Slots count as change here. For "(a*)*" on "aa" a second, empty repetition moves the
            // slot to the end and is kept; the third changes nothing and ends the loop.
            if (copy == s) {
                break;
            }
            s = copy;
        }
        if (!node.lazy && best) {
            s = *best;
        }
        return true;
    }

    std::span<const Node> top_;
    std::string_view text_;
    bool case_sensitive_;
    std::vector<Piece> slots_;
    std::size_t start_ = 0;
    bool first_ = true;
    long budget_ = 0;
};

// Produces random patterns and subjects from one seeded engine, so each draw depends on the number
// and order of all earlier ones.
class PatternGenerator {
public:
    explicit PatternGenerator(std::uint32_t seed) : random_(seed) {}

    std::string pattern() {
        groups_ = 0;
        // Shapes near the edges of the search shortcuts: fixed-width prefixes
        // before ".*", and ones that only look fixed.
        static constexpr std::string_view prefixes[] = {
            "",          "",         "",     ".*",         ".*",       ".+",          ".*?",
            "^",         "a.*",      "^.*",  "(a)",        "/",        "(a|b).*",     "[ab]/.*",
            "(b|aba).*", "(a|b/).*", "a?.*", "(a|b).*\\1", "(.).*\\1", "(.)(.).+\\2", "$.*",
            "(a|b)",     "a{1,1}.*", "(a*)", "(.*)b?\\1",  "(a+?)\\1"};
        std::string out(prefixes[pick(std::size(prefixes))]);
        // Groups of the prefix are counted so that back references generated later can point at
        // them; no prefix contains an escaped parenthesis.
        for (std::size_t c = 0; c < out.size(); ++c) {
            groups_ += out[c] == '(';
        }
        out += sequence(0);
        return out;
    }

    std::string subject() {
        static constexpr std::string_view alphabet[] = {"a", "a", "b", "b", "/", ".", "A", "é", "É", "\xFF"};
        std::string out;
        const std::size_t length = pick(11);
        for (std::size_t i = 0; i < length; ++i) {
            out += alphabet[pick(std::size(alphabet))];
        }
        return out;
    }

    // n must be at least 1, since n - 1 would wrap around for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

private:
    std::string sequence(int depth) {
        std::string out;
        // The top level gets one to four items, a group zero to three, so empty groups occur.
        const std::size_t items = pick(4) + (depth == 0 ? 1 : 0);
        for (std::size_t i = 0; i < items; ++i) {
            if (i > 0 && pick(6) == 0) {
                out += '|';
            }
            out += atom(depth);
            if (pick(2) == 0) {
                static constexpr std::string_view quantifiers[] = {
                    "*", "+", "?", "*?", "+?", "??", "{0,2}", "{1,}", "{,1}", "{2,1}", "{1,2}", "{0,0}", "{2,}", "{,}"};
                out += quantifiers[pick(std::size(quantifiers))];
            }
        }
        return out;
    }

    std::string atom(int depth) {
        static constexpr std::string_view atoms[] = {"a",    "a",    "b",     "/", "\\.", ".",     ".",  "^",  "$",
                                                     "[ab]", "[^a]", "[a-b]", "é", "A",   "[A-B]", "[]", "[^]"};
        // The three extra values select a back reference once and a group twice; the back
        // reference also becomes a group while none exists yet.
        const std::size_t choice = pick(std::size(atoms) + 3);
        if (choice < std::size(atoms)) {
            return std::string(atoms[choice]);
        }
        if (choice == std::size(atoms) && groups_ > 0) {
            std::string reference = "\\";
            reference += std::to_string(pick(static_cast<std::size_t>(groups_)) + 1);
            return reference;
        }
        if (depth >= 3) {
            return "a";
        }
        // Counted before its content is generated, so an atom inside may refer to the group that
        // encloses it.
        ++groups_;
        std::string group = "(";
        group += sequence(depth + 1);
        group += ')';
        return group;
    }

    std::mt19937 random_;
    std::uint64_t groups_ = 0;
};

using testing::show;

TEST(MatcherDifferential, AgreesWithPlainAlgorithm) {
    PatternGenerator generator(20240611);
    int compared = 0;
    for (int round = 0; round < 6000; ++round) {
        const std::string pattern = generator.pattern();
        const auto regex = compile(pattern);
        // The generator does not avoid invalid patterns; those that fail to compile are skipped.
        if (!regex) {
            continue;
        }
        for (int trial = 0; trial < 4; ++trial) {
            const std::string subject = generator.subject();
            const bool case_sensitive = generator.pick(3) != 0;
            Reference reference(*regex, subject, case_sensitive);
            auto matches = find_matches(*regex, subject, case_sensitive);
            for (int call = 0; call < 3; ++call) {
                const auto expected = reference.next_match();
                if (!expected) {
                    break; // the plain algorithm ran out of budget: nothing to compare
                }
                const auto actual = matches.next_match();
                // The reference finished within 200000 trials, far below the matcher's default
                // limit, so giving up here would be an error.
                ASSERT_FALSE(matches.exhausted()) << pattern << " on " << subject;
                ASSERT_EQ(show(actual), show(*expected))
                    << pattern << " on \"" << subject << "\" case_sensitive=" << case_sensitive << " call " << call;
                if (call == 0) {
                    ASSERT_EQ(has_match(*regex, subject, case_sensitive), actual.has_value()) << pattern;
                }
                // Compared before the loop ends on a missing match, so a failed call must also
                // leave the slots of the last match in place.
                for (std::size_t slot = 0; slot < regex->group_count(); ++slot) {
                    ASSERT_EQ(matches.capture(slot), reference.capture(slot))
                        << pattern << " on \"" << subject << "\" slot " << slot << " call " << call;
                }
                ++compared;
                if (!actual) {
                    break;
                }
            }
        }
    }
    // Guards against a generator that stopped producing valid patterns.
    EXPECT_GT(compared, 10000);
}

} // namespace
} // namespace brenvale::regex
