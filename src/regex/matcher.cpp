#include "regex/matcher.hpp"

#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <string.h> // memmem

#include <algorithm>
#include <cstring>
#include <utility>

namespace brenvale::regex {

namespace detail {

namespace {

using text::Decoded;
using text::lowercase;

// A byte that starts no well-formed sequence is one character of its own,
// marked so that it is one character for "." and negated classes but equals
// no pattern character.
Decoded decode_at(std::string_view text, std::size_t pos) noexcept {
    return text::decode_utf8<text::OnInvalidUtf8::Mark>(text, pos);
}

struct OpenGroup {
    std::uint64_t index;
    std::size_t begin;
    friend bool operator==(const OpenGroup&, const OpenGroup&) = default;
};

// The state of one trial. Every trial works on a copy; with no groups a copy
// is a handful of words.
struct MatchState {
    std::size_t pos = 0;
    std::size_t continuation = 0; // the rest of the pattern: top-level nodes [continuation, end)
    Captures captures;
    SmallVector<OpenGroup, 4> open;
};

bool same(const MatchState& a, const MatchState& b) {
    return a.pos == b.pos && a.captures == b.captures && a.open == b.open;
}

bool is_single_char(const Node& node) {
    return node.kind == NodeKind::AnyChar || node.kind == NodeKind::Char || node.kind == NodeKind::CharClass ||
           node.kind == NodeKind::NegatedClass;
}

enum class Outcome { Found, NotFound, Exhausted };

} // namespace

struct Engine {
    std::span<const Node> top;
    const SearchPlan& plan;
    std::string_view text;
    bool case_sensitive;
    std::uint64_t steps_left;
    // A trial copies the state a bounded number of times, and a copy costs
    // in proportion to the capture slots: with many groups a trial counts
    // for more than one step, so the limit bounds time, not just trials.
    std::uint64_t step_cost;
    std::size_t depth = 0;
    bool aborted = false;

    Engine(const Regex& regex, std::string_view subject, bool cs, std::uint64_t step_limit)
        : top(regex.nodes_), plan(regex.plan_), text(subject), case_sensitive(cs), steps_left(step_limit),
          step_cost(1 + regex.group_count_ / 4) {}

    bool tick() {
        if (aborted) {
            return false;
        }
        if (steps_left < step_cost) {
            aborted = true;
            return false;
        }
        steps_left -= step_cost;
        return true;
    }

    char32_t fold(char32_t c) const { return case_sensitive ? c : lowercase(c); }

    bool next_char(MatchState& s, char32_t& c) const {
        if (s.pos >= text.size()) {
            return false;
        }
        const Decoded d = decode_at(text, s.pos);
        s.pos += d.length;
        c = fold(d.c);
        return true;
    }

    bool class_has(const Node& char_class, char32_t c) const {
        for (const Node& item : char_class.items()) {
            if (item.kind == NodeKind::Char) {
                if (item.c == c) {
                    return true;
                }
            } else if (fold(item.from) <= c && c <= fold(item.to)) {
                return true;
            }
        }
        return false;
    }

    // A single-character node at pos: on success, next is the position after it.
    bool single_char(const Node& node, std::size_t pos, std::size_t& next) const {
        if (pos >= text.size()) {
            return false;
        }
        const Decoded d = decode_at(text, pos);
        next = pos + d.length;
        switch (node.kind) {
        case NodeKind::AnyChar:
            return true;
        case NodeKind::Char:
            return fold(d.c) == node.c;
        case NodeKind::CharClass:
            return class_has(node, fold(d.c));
        default: // NegatedClass
            return !class_has(node.char_class(), fold(d.c));
        }
    }

    static void record(MatchState& s) {
        for (const OpenGroup& group : s.open) {
            s.captures[group.index - 1] = {group.begin, s.pos - group.begin};
        }
    }

    std::string_view literal(std::size_t k) const {
        const SearchPlan::Literal& run = plan.literals[k];
        return std::string_view(plan.literal_text).substr(run.begin, run.length);
    }

    // The first place at or after from where want's bytes occur. memmem pays
    // a set-up on every call, which dominates when places follow each other
    // closely ("/.php.php..."), so the next few bytes are looked at first.
    std::size_t find_literal(std::string_view want, std::size_t from) const {
        constexpr std::size_t kNearby = 32;
        const char* data = text.data();
        const std::size_t near_end = std::min(text.size(), from + kNearby);
        for (std::size_t pos = from; pos < near_end; ++pos) {
            const void* hit = std::memchr(data + pos, want.front(), near_end - pos);
            if (hit == nullptr) {
                break;
            }
            pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
            if (text.substr(pos, want.size()) == want) {
                return pos;
            }
        }
        if (near_end == text.size()) {
            return std::string_view::npos;
        }
        const void* hit = ::memmem(data + near_end, text.size() - near_end, want.data(), want.size());
        return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    }

    // Does the rest of the top-level pattern match on a copy of s? A rest that
    // starts with characters is first compared as bytes (case-sensitive) or
    // by its first character, which rejects most positions without a copy.
    bool rest(const MatchState& s) {
        std::size_t j = s.continuation;
        if (j >= top.size()) {
            return true;
        }
        std::size_t pos = s.pos;
        if (top[j].kind == NodeKind::Char) {
            if (case_sensitive) {
                // Well-formed UTF-8 equals the same characters decoded, and
                // consuming characters changes nothing but the cursor.
                const std::string_view want = literal(j);
                if (text.substr(pos, want.size()) != want) {
                    return false;
                }
                pos += want.size();
                j += plan.literals[j].nodes;
                // Anchors right after the characters ("\.php$") need no copy.
                for (; j < top.size() && (top[j].kind == NodeKind::End || top[j].kind == NodeKind::Start); ++j) {
                    if (pos != (top[j].kind == NodeKind::End ? text.size() : 0)) {
                        return false;
                    }
                }
                if (j >= top.size()) {
                    return true;
                }
            } else if (pos >= text.size() || fold(decode_at(text, pos).c) != top[j].c) {
                return false;
            }
        }
        MatchState copy = s;
        copy.pos = pos;
        for (; j < top.size(); ++j) {
            copy.continuation = j + 1;
            if (!match(top[j], copy)) {
                return false;
            }
        }
        return true;
    }

    bool match(const Node& node, MatchState& s) {
        if (!tick()) {
            return false;
        }
        if (depth >= kMaxMatchDepth) {
            aborted = true;
            return false;
        }
        ++depth;
        const bool ok = match_node(node, s);
        --depth;
        return ok;
    }

    bool match_node(const Node& node, MatchState& s) {
        char32_t c = 0;
        switch (node.kind) {
        case NodeKind::Start:
            return s.pos == 0;
        case NodeKind::End:
            return s.pos >= text.size();
        case NodeKind::Char:
            return next_char(s, c) && c == node.c;
        case NodeKind::AnyChar:
            return next_char(s, c);
        case NodeKind::Sequence:
            for (const Node& child : node.nodes()) {
                if (!match(child, s)) {
                    return false;
                }
            }
            return true;
        case NodeKind::Group: {
            s.open.push_back({node.index, s.pos});
            const bool ok = match(node.inner(), s);
            record(s);
            s.open.pop_back();
            return ok;
        }
        case NodeKind::Alternation:
            for (const Node& branch : node.branches()) {
                MatchState copy = s;
                if (match(branch, copy)) {
                    s = std::move(copy);
                    return true;
                }
            }
            return false;
        case NodeKind::Optional: {
            MatchState copy = s;
            if (match(node.inner(), copy) && rest(copy)) {
                s = std::move(copy);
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
        case NodeKind::BackReference:
            return back_reference(node, s);
        case NodeKind::CharRange: // only ever inside a class
            return next_char(s, c) && fold(node.from) <= c && c <= fold(node.to);
        case NodeKind::CharClass:
            return next_char(s, c) && class_has(node, c);
        case NodeKind::NegatedClass:
            return next_char(s, c) && !class_has(node.char_class(), c);
        case NodeKind::CountedRepeat:
            return counted_repeat(node, s);
        }
        return false;
    }

    bool back_reference(const Node& node, MatchState& s) const {
        const Slot slot = s.captures[node.index - 1];
        const std::string_view captured = text.substr(0, slot.begin + slot.length);
        for (std::size_t at = slot.begin; at < captured.size();) {
            const Decoded want = decode_at(captured, at);
            at += want.length;
            char32_t got = 0;
            if (!next_char(s, got) || got != fold(want.c)) {
                return false;
            }
        }
        return true;
    }

    // The repetition phase of "*" and "+": greedy keeps the last count after
    // which the rest matched, lazy stops at the first. A repetition that
    // leaves the state as it was would repeat forever, so it ends the phase.
    bool repeat(const Node& node, MatchState& s) {
        const Node& inner = node.inner();
        if (is_single_char(inner)) {
            return repeat_single(node, s);
        }
        if (node.lazy) {
            for (;;) {
                if (s.continuation < top.size() && rest(s)) {
                    return true;
                }
                MatchState copy = s;
                if (!match(inner, copy)) {
                    return !aborted;
                }
                record(copy);
                if (same(copy, s)) {
                    return true;
                }
                s = std::move(copy);
            }
        }
        std::optional<MatchState> best;
        for (;;) {
            if (rest(s)) {
                best = s;
            }
            MatchState copy = s;
            if (!match(inner, copy)) {
                break;
            }
            record(copy);
            if (same(copy, s)) {
                break;
            }
            s = std::move(copy);
        }
        if (aborted) {
            return false;
        }
        if (best) {
            s = std::move(*best);
        }
        return true;
    }

    // The same phase for an inner node that is one character: each repetition
    // moves one character on and changes nothing but the cursor and the
    // captures of enclosing groups, which depend on the cursor alone.
    bool repeat_single(const Node& node, MatchState& s) {
        const Node& inner = node.inner();
        const bool has_rest = s.continuation < top.size();
        // ".*" followed by characters: only the places where their bytes occur
        // can satisfy the rest. The bytes start with an ASCII byte or a lead
        // byte, never a continuation byte, so every place found is a character
        // boundary.
        const bool skip =
            inner.kind == NodeKind::AnyChar && case_sensitive && has_rest && top[s.continuation].kind == NodeKind::Char;
        const bool recording = !s.open.empty();
        std::optional<std::size_t> best;
        for (;;) {
            if (skip) {
                const std::size_t found = find_literal(literal(s.continuation), s.pos);
                if (found == std::string_view::npos) {
                    s.pos = text.size();
                    record(s);
                    break;
                }
                s.pos = found;
                record(s);
            }
            if (!tick()) {
                return false;
            }
            if (node.lazy) {
                if (has_rest && rest(s)) {
                    return true;
                }
            } else if (rest(s)) {
                best = s.pos;
            }
            std::size_t next = 0;
            if (!single_char(inner, s.pos, next)) {
                break;
            }
            s.pos = next;
            if (recording) {
                record(s);
            }
        }
        if (aborted) {
            return false;
        }
        if (best) {
            s.pos = *best;
            record(s);
        }
        return true;
    }

    // "{min,max}": min repetitions in a row, then as many more as match; a run
    // longer than max fails. Nothing consults the rest of the pattern.
    bool counted_repeat(const Node& node, MatchState& s) {
        const Node& inner = node.inner();
        const std::uint64_t min = node.min.value_or(0);
        if (node.max && min > *node.max) {
            return false;
        }
        const bool consumes = is_single_char(inner);
        for (std::uint64_t i = 0; i < min; ++i) {
            if (consumes) {
                if (!match(inner, s)) {
                    return false;
                }
                continue;
            }
            const MatchState before = s;
            if (!match(inner, s)) {
                return false;
            }
            if (same(before, s)) {
                break; // every further repetition would succeed the same way
            }
        }
        std::uint64_t count = min;
        for (;;) {
            MatchState copy = s;
            if (!match(inner, copy)) {
                return !aborted;
            }
            if (same(copy, s)) {
                // An endless run: longer than any max.
                return !node.max;
            }
            if (node.max) {
                if (count >= *node.max) {
                    return false;
                }
                ++count;
            }
            s = std::move(copy);
        }
    }

    // Inlined into its three callers: GCC would otherwise keep it out of line,
    // and the call is a measurable share of a short route lookup (has_match
    // on a request path that does not match).
    [[gnu::always_inline]] Outcome search(Match& found, std::size_t& start, bool& first_call, Captures& captures) {
        for (;;) {
            if (!first_call && start >= text.size()) {
                return Outcome::NotFound;
            }
            first_call = false;
            MatchState s;
            s.pos = start;
            s.captures = captures;
            std::size_t failed_at = top.size();
            for (std::size_t i = 0; i < top.size(); ++i) {
                s.continuation = i + 1;
                if (!match(top[i], s)) {
                    failed_at = i;
                    break;
                }
            }
            if (aborted) {
                start = text.size();
                return Outcome::Exhausted;
            }
            if (failed_at == top.size()) {
                found = {text.substr(start, s.pos - start), start};
                captures = std::move(s.captures);
                if (s.pos == start && start < text.size()) {
                    start += decode_at(text, start).length;
                } else {
                    start = s.pos;
                }
                return Outcome::Found;
            }
            if (start >= text.size()) {
                return Outcome::NotFound;
            }
            if (plan.anchored_start || (plan.stop_index && failed_at >= *plan.stop_index)) {
                start = text.size();
                return Outcome::NotFound;
            }
            start += decode_at(text, start).length;
        }
    }
};

} // namespace detail

Matches::Matches(const Regex& regex, std::string_view text, bool case_sensitive, std::uint64_t step_limit)
    : regex_(&regex), text_(text), captures_(static_cast<std::size_t>(regex.group_count()), detail::Slot{}),
      step_limit_(step_limit), case_sensitive_(case_sensitive) {}

std::optional<Match> Matches::next_match() {
    if (exhausted_) {
        return std::nullopt;
    }
    detail::Engine engine(*regex_, text_, case_sensitive_, step_limit_);
    Match found;
    switch (engine.search(found, start_, first_call_, captures_)) {
    case detail::Outcome::Found:
        return found;
    case detail::Outcome::Exhausted:
        exhausted_ = true;
        return std::nullopt;
    case detail::Outcome::NotFound:
        break;
    }
    return std::nullopt;
}

Matches find_matches(const Regex& regex, std::string_view text, bool case_sensitive, std::uint64_t step_limit) {
    return Matches(regex, text, case_sensitive, step_limit);
}

bool has_match(const Regex& regex, std::string_view text, bool case_sensitive) {
    // Compared as bytes only in a case-sensitive search: a case-insensitive
    // one lowercases the subject's characters first. A well-formed character
    // of the pattern equals a subject character exactly where its bytes
    // stand in the subject, and those bytes never begin inside another
    // character (they start with an ASCII or a lead byte).
    detail::Engine engine(regex, text, case_sensitive, kDefaultStepLimit);
    const detail::SearchPlan& plan = engine.plan;
    if (case_sensitive && !plan.required.empty()) {
        const std::string_view want = plan.required;
        using Decided = detail::SearchPlan::Decided;
        switch (plan.decided) {
        case Decided::Contains:
            break;
        case Decided::StartsWith:
            return text.starts_with(want);
        case Decided::EndsWith:
            return text.ends_with(want);
        case Decided::Equals:
            return text == want;
        case Decided::No:
            break;
        }
        if (text.size() < want.size() ||
            ::memmem(text.data(), text.size(), want.data(), want.size()) == nullptr) {
            return false;
        }
        if (plan.decided == Decided::Contains) {
            return true;
        }
    }
    detail::Captures captures(static_cast<std::size_t>(regex.group_count()), detail::Slot{});
    std::size_t start = 0;
    bool first_call = true;
    Match found;
    return engine.search(found, start, first_call, captures) == detail::Outcome::Found;
}

} // namespace brenvale::regex
