/*
 * Turns a UTF-8 regular-expression pattern into a tree of nodes plus a search plan, and renders
 * such trees as text. compile() decodes the bytes into code points, Compiler builds the tree from
 * them in one pass, and make_plan() then studies the finished top-level nodes. Compiler works on a
 * stack of frames: an opening parenthesis pushes one, and a closing one folds the top frame into a
 * single node that is added to the frame below. The first error ends the compilation and no
 * partial tree is returned. Depth is tracked while building and capped, which bounds the recursion
 * of the functions that walk the finished tree.
 */
#include "regex/regex.hpp"

#include "text/decimal.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <ostream>
#include <utility>

namespace brenvale::regex {

std::ostream& operator<<(std::ostream& out, const RegexError& error) {
    return out << error.message();
}

namespace {

using text::append_utf8;

RegexError expected_character_after(char32_t c) {
    std::string text = "Expected character after ";
    append_utf8(text, c);
    return RegexError(std::move(text));
}

RegexError expected_pattern_before(char32_t c) {
    std::string text = "Expected pattern before '";
    append_utf8(text, c);
    text += '\'';
    return RegexError(std::move(text));
}

Node leaf(NodeKind kind) {
    Node node;
    node.kind = kind;
    return node;
}

Node char_node(char32_t c) {
    Node node = leaf(NodeKind::Char);
    node.c = c;
    return node;
}

// Sets just the kind and the one child; callers fill in lazy, index, min or max afterwards.
Node wrap(NodeKind kind, Node inner) {
    Node node = leaf(kind);
    node.children.push_back(std::move(inner));
    return node;
}

// One open group level while compiling; depths run parallel to nodes and
// count the levels of each node's tree.
struct Frame {
    std::vector<Node> nodes;
    std::vector<std::size_t> depths;
    // Finished branches of this level; absent until the first "|", which is how close_frame()
    // tells an alternation from a plain sequence.
    std::optional<std::vector<Node>> alternatives;
    // Depth of the deepest branch in alternatives, kept because the per-node depths are cleared at
    // each "|".
    std::size_t alternatives_depth = 0;
    // Number of the group this frame will become; absent for the root frame, so closing that one
    // adds no Group node.
    std::optional<std::uint64_t> group;
};

// A subtree with its number of levels, itself included: a leaf has depth 1. Carrying the depth
// along avoids walking the tree again at each step.
struct Built {
    Node node;
    std::size_t depth;
};

// Moves the frame's nodes into one Sequence and leaves the frame empty but usable, since after "|"
// the same frame collects the next branch. An empty frame gives an empty Sequence of depth 1,
// which is how "a|" gets an empty last branch.
Built take_sequence(Frame& frame) {
    Node sequence = leaf(NodeKind::Sequence);
    std::size_t depth = 1;
    for (const std::size_t d : frame.depths) {
        depth = std::max(depth, d + 1);
    }
    sequence.children = std::move(frame.nodes);
    // A moved-from vector has an unspecified state, so it is cleared explicitly before reuse.
    frame.nodes.clear();
    frame.depths.clear();
    return {std::move(sequence), depth};
}

// Single-use parser: run() consumes the pattern and the frames. Between steps frames_ holds at
// least the root frame, and pos_ does not pass the end of the pattern.
class Compiler {
public:
    explicit Compiler(std::vector<char32_t> pattern) : pattern_(std::move(pattern)) { frames_.emplace_back(); }

    struct Compiled {
        std::vector<Node> nodes;
        std::uint64_t group_count = 0;
    };

    std::expected<Compiled, RegexError> run() {
        Compiled compiled;
        while (!at_end()) {
            if (auto step = read_one(); !step) {
                return std::unexpected(std::move(step.error()));
            }
        }
        // The root frame accounts for one entry; more than that means a "(" is still open.
        if (frames_.size() > 1) {
            return std::unexpected(RegexError("Missing closing ')'"));
        }
        Built top = close_frame();
        if (top.node.kind == NodeKind::Sequence) {
            // The outer Sequence is dropped and its children become the top-level nodes. They need
            // no depth check here because add() checked each of them on entry.
            compiled.nodes = std::move(top.node.children);
        } else {
            // A top-level alternation has not passed through add(), so its depth is checked here.
            if (top.depth > kMaxNesting) {
                return std::unexpected(RegexError("Pattern nested too deeply"));
            }
            compiled.nodes.push_back(std::move(top.node));
        }
        compiled.group_count = group_counter_;
        return compiled;
    }

private:
    using Step = std::expected<void, RegexError>;

    [[nodiscard]] bool at_end() const { return pos_ >= pattern_.size(); }
    // Does no bounds check: callers first test at_end(), or has(2) before peek(1).
    [[nodiscard]] char32_t peek(std::size_t ahead = 0) const { return pattern_[pos_ + ahead]; }
    [[nodiscard]] bool has(std::size_t count) const { return pattern_.size() - pos_ >= count; }
    char32_t read() { return pattern_[pos_++]; }

    // Folds the innermost frame from the inside out: sequence, then alternation if a "|" was seen,
    // then group. For "(a)" that is a leaf of depth 1, a Sequence of 2 and a Group of 3, so a
    // plain group adds two levels.
    Built close_frame() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Built result = take_sequence(frame);
        if (frame.alternatives) {
            // The last branch goes in as a Sequence even when it holds one node, unlike the
            // earlier ones: "a|b" becomes Alternation(Char(a) | Sequence(Char(b))).
            frame.alternatives->push_back(std::move(result.node));
            Node alternation = leaf(NodeKind::Alternation);
            alternation.children = std::move(*frame.alternatives);
            // The right side is evaluated before the assignment, so result.depth is still that of
            // the last branch. For "a|b" the branches have depths 1 and 2, giving 3.
            result = {std::move(alternation), std::max(frame.alternatives_depth, result.depth) + 1};
        }
        if (frame.group) {
            Node group = wrap(NodeKind::Group, std::move(result.node));
            group.index = *frame.group;
            result = {std::move(group), result.depth + 1};
        }
        return result;
    }

    // Appends a node to the innermost frame, refusing one that is too deep. Checking at every
    // addition also stops chains such as "a****", where each quantifier adds a level without
    // opening a frame.
    Step add(Built built) {
        if (built.depth > kMaxNesting) {
            return std::unexpected(RegexError("Pattern nested too deeply"));
        }
        // Closing an unmatched ")" pops the root frame; a new root is opened here to take the
        // result.
        if (frames_.empty()) {
            frames_.emplace_back();
        }
        frames_.back().nodes.push_back(std::move(built.node));
        frames_.back().depths.push_back(built.depth);
        return {};
    }

    Step add_leaf(Node node) { return add({std::move(node), 1}); }

    // Removes the node a quantifier applies to.
    std::expected<Built, RegexError> take_last(char32_t quantifier) {
        // Looks at the current frame alone, so a quantifier right after "(" or "|" finds nothing
        // to repeat and is an error.
        Frame& frame = frames_.back();
        if (frame.nodes.empty()) {
            return std::unexpected(expected_pattern_before(quantifier));
        }
        Built last{std::move(frame.nodes.back()), frame.depths.back()};
        frame.nodes.pop_back();
        frame.depths.pop_back();
        return last;
    }

    Step read_one() {
        const char32_t c = read();
        switch (c) {
        case '(':
            // frames_ counts the root too, so at most kMaxNesting groups can be open at once. This
            // limits the stack while groups are still open; the depth check in add() comes only
            // when they close.
            if (frames_.size() > kMaxNesting) {
                return std::unexpected(RegexError("Pattern nested too deeply"));
            }
            // Groups are numbered by their opening parenthesis, starting at 1: in "((a)b)" the
            // outer group is 1 and the inner one 2.
            ++group_counter_;
            frames_.emplace_back();
            frames_.back().group = group_counter_;
            return {};
        case ')':
            // An unmatched ")" is not an error: in "ab)c" everything read so far becomes one
            // Sequence, which is the first node of a new root frame, followed by c.
            return add(close_frame());
        case '|': {
            Frame& frame = frames_.back();
            Built alternative;
            // A branch of one node is stored bare, without a Sequence around it, which saves a
            // level of depth. An empty branch takes the other path and becomes an empty Sequence.
            if (frame.nodes.size() == 1) {
                alternative = {std::move(frame.nodes.front()), frame.depths.front()};
                frame.nodes.clear();
                frame.depths.clear();
            } else {
                alternative = take_sequence(frame);
            }
            if (!frame.alternatives) {
                frame.alternatives.emplace();
            }
            frame.alternatives->push_back(std::move(alternative.node));
            frame.alternatives_depth = std::max(frame.alternatives_depth, alternative.depth);
            return {};
        }
        case '*':
        case '+':
        case '?':
            return quantifier(c);
        case '{':
            return counted_repeat();
        case '[':
            return char_class();
        case '\\':
            return escape();
        case '$':
            return add_leaf(leaf(NodeKind::End));
        case '^':
            return add_leaf(leaf(NodeKind::Start));
        case '.':
            return add_leaf(leaf(NodeKind::AnyChar));
        default:
            return add_leaf(char_node(c));
        }
    }

    Step quantifier(char32_t c) {
        auto last = take_last(c);
        if (!last) {
            return std::unexpected(std::move(last.error()));
        }
        const bool lazy = !at_end() && peek() == '?';
        if (lazy) {
            ++pos_;
        }
        const NodeKind kind = c == '*' ? NodeKind::ZeroOrMore : c == '+' ? NodeKind::OneOrMore : NodeKind::Optional;
        Node node = wrap(kind, std::move(last->node));
        node.lazy = lazy;
        return add({std::move(node), last->depth + 1});
    }

    // A bound of "{min,max}": empty is absent; otherwise [+]digits within 64 bits.
    static std::expected<std::optional<std::uint64_t>, RegexError> parse_bound(std::span<const char32_t> text) {
        if (text.empty()) {
            return std::nullopt;
        }
        // One leading plus sign is accepted, so "+5" is 5, while "+" alone and "++5" are errors.
        if (text.front() == '+') {
            text = text.subspan(1);
        }
        if (text.empty()) {
            return std::unexpected(RegexError("Error parsing number"));
        }
        std::uint64_t value = 0;
        for (const char32_t d : text) {
            if (d < '0' || d > '9') {
                return std::unexpected(RegexError("Error parsing number"));
            }
            const std::uint64_t digit = d - '0';
            // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, a
            // next digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to
            // 1844674407370955160 and fails.
            if (value > (UINT64_MAX - digit) / 10) {
                return std::unexpected(RegexError("Error parsing number"));
            }
            value = value * 10 + digit;
        }
        return value;
    }

    Step counted_repeat() {
        // Taken before the bounds are read, so a missing operand is reported ahead of a malformed
        // range.
        auto last = take_last('{');
        if (!last) {
            return std::unexpected(std::move(last.error()));
        }
        // read_one() has already consumed the "{", so rest begins with the lower bound.
        const auto rest = std::span<const char32_t>(pattern_).subspan(pos_);
        const auto close = std::ranges::find(rest, U'}');
        if (close == rest.end()) {
            return std::unexpected(RegexError("Missing closing '}'"));
        }
        const auto body = rest.first(static_cast<std::size_t>(close - rest.begin()));
        const auto comma = std::ranges::find(body, U',');
        if (comma == body.end()) {
            return std::unexpected(RegexError("Range must be split by ','. Ex: {12,15}"));
        }
        const auto min_text = body.first(static_cast<std::size_t>(comma - body.begin()));
        auto max_text = body.subspan(min_text.size() + 1);
        // The upper bound ends at a second comma and the text after it is ignored: "{2,5,9}" gives
        // 2 and 5.
        max_text = max_text.first(static_cast<std::size_t>(std::ranges::find(max_text, U',') - max_text.begin()));
        auto min = parse_bound(min_text);
        if (!min) {
            return std::unexpected(std::move(min.error()));
        }
        auto max = parse_bound(max_text);
        if (!max) {
            return std::unexpected(std::move(max.error()));
        }
        // Skips the body and the "}": for "{2,5}" that is 3 + 1 characters. No lazy mark is looked
        // for, so a "?" that follows becomes an Optional around the whole repetition.
        pos_ += body.size() + 1;
        Node node = wrap(NodeKind::CountedRepeat, std::move(last->node));
        node.min = *min;
        node.max = *max;
        return add({std::move(node), last->depth + 1});
    }

    // Parses a class after its "[". ch holds the character that starts the next item, and reading
    // one further decides whether that item is a single character or a range. A "]" in first
    // position closes the class, so "[]" is a class without items.
    Step char_class() {
        if (at_end()) {
            return std::unexpected(expected_character_after('['));
        }
        char32_t ch = read();
        const bool negated = ch == '^';
        if (negated) {
            if (at_end()) {
                return std::unexpected(expected_character_after('['));
            }
            ch = read();
        }
        Node items = leaf(NodeKind::CharClass);
        while (ch != ']') {
            char32_t item = ch;
            // The escaped character becomes the item without being compared with "]", so "\]" can
            // stand in a class. Likewise "\-" gives a literal hyphen: in "[a\-z]" the character
            // after a is the backslash, so no range starts.
            if (ch == '\\') {
                if (at_end()) {
                    return std::unexpected(expected_character_after('['));
                }
                item = read();
            }
            if (at_end()) {
                return std::unexpected(expected_character_after(item));
            }
            const char32_t next = read();
            if (next != '-') {
                items.children.push_back(char_node(item));
                // next was read only to look for "-"; it now starts the following item or, if it
                // is "]", ends the loop.
                ch = next;
                continue;
            }
            if (at_end()) {
                return std::unexpected(expected_character_after(item));
            }
            const char32_t last = read();
            // A hyphen needs an end point, so "[a-]" is an error, whereas "[-a]" is a hyphen and
            // an a, because there the hyphen is itself the item.
            if (last == ']') {
                return std::unexpected(RegexError("Expectend end of range [.. - ..]"));
            }
            Node range = leaf(NodeKind::CharRange);
            range.from = item;
            range.to = last;
            items.children.push_back(std::move(range));
            if (at_end()) {
                return std::unexpected(expected_character_after(item));
            }
            ch = read();
        }
        if (negated) {
            // Depths are constant because items are leaves: items, CharClass and NegatedClass make
            // three levels.
            return add({wrap(NodeKind::NegatedClass, std::move(items)), 3});
        }
        return add({std::move(items), 2});
    }

    // Reads what follows a backslash: a back-reference if it is a numeric character or "k<",
    // otherwise one literal character. A "\k" without "<" is therefore a literal k.
    Step escape() {
        if (at_end()) {
            return std::unexpected(expected_character_after('\\'));
        }
        const bool numbered = text::is_numeric(peek());
        const bool angled = !numbered && has(2) && peek() == 'k' && peek(1) == '<';
        if (!numbered && !angled) {
            return add_leaf(char_node(read()));
        }
        if (angled) {
            pos_ += 2;
        }
        std::uint64_t value = 0;
        bool overflow = false;
        bool non_ascii = false;
        // Takes the longest run of digits, so "\10" refers to group 10, not to group 1 followed by
        // a zero. After an overflow or a non-ASCII digit the loop keeps consuming, so that the
        // check for ">" below looks at the right place.
        while (!at_end() && text::is_numeric(peek())) {
            const char32_t d = read();
            if (d > 0x7F) {
                non_ascii = true;
                continue;
            }
            // Relies on is_numeric() accepting no ASCII characters besides 0 to 9.
            const std::uint64_t digit = d - '0';
            if (value > (UINT64_MAX - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + digit;
            }
        }
        if (angled) {
            if (at_end() || peek() != '>') {
                return std::unexpected(RegexError("Expected closing '>'"));
            }
            ++pos_;
        }
        if (non_ascii) {
            return std::unexpected(RegexError("Back-reference number must be ASCII digits"));
        }
        // Compares with the groups opened so far, not with the total: "(a\1)" is accepted because
        // group 1 is already open, while "\1(a)" is rejected. An empty "\k<>" leaves value at 0
        // and fails here too.
        if (overflow || value == 0 || value > group_counter_) {
            return std::unexpected(RegexError("Trying to recall uncaptured"));
        }
        Node node = leaf(NodeKind::BackReference);
        node.index = value;
        return add_leaf(std::move(node));
    }

    std::vector<char32_t> pattern_;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
    std::uint64_t group_counter_ = 0;
};

// Width in characters of a node that, when it matches, always consumes the
// same number of characters and never looks at the rest of the pattern.
std::optional<std::size_t> fixed_width(const Node& node) {
    switch (node.kind) {
    case NodeKind::Start:
    case NodeKind::End:
        return 0;
    case NodeKind::Char:
    case NodeKind::AnyChar:
    case NodeKind::CharClass:
    case NodeKind::NegatedClass:
        return 1;
    case NodeKind::Group:
        return fixed_width(node.inner());
    case NodeKind::Sequence: {
        std::size_t width = 0;
        for (const Node& child : node.nodes()) {
            const auto w = fixed_width(child);
            if (!w) {
                return std::nullopt;
            }
            width += *w;
        }
        return width;
    }
    case NodeKind::Alternation: {
        std::optional<std::size_t> width;
        for (const Node& branch : node.branches()) {
            const auto w = fixed_width(branch);
            // Branches must agree in width: "ab|cd" has width 2, "a|bc" has none.
            if (!w || (width && *w != *width)) {
                return std::nullopt;
            }
            width = w;
        }
        return width;
    }
    // Repetitions and back-references end up here. A counted repeat counts as variable even if
    // both bounds are equal, which costs a shortcut but not correctness.
    default:
        return std::nullopt;
    }
}

bool contains(const Node& node, NodeKind kind) {
    return node.kind == kind ||
           std::ranges::any_of(node.children, [&](const Node& child) { return contains(child, kind); });
}

// The runs of characters that a successful match of `nodes`, one after
// another, consumes in a row: `run` is the run still open at the end, `best`
// the longest closed one. Only nodes whose success implies the success of
// what is inside them are entered; anything that may match without
// consuming its characters (an optional part, an alternation, a
// back-reference) or that consumes unknown ones ends the run.
void collect_required(std::span<const Node> nodes, std::string& run, std::string& best) {
    const auto close_run = [&] {
        // On a tie the earlier run is kept.
        if (run.size() > best.size()) {
            best = run;
        }
        run.clear();
    };
    for (const Node& node : nodes) {
        switch (node.kind) {
        case NodeKind::Char:
            append_utf8(run, node.c);
            break;
        case NodeKind::Start:
        case NodeKind::End:
            break; // consumes nothing: the characters around it are still adjacent
        case NodeKind::Sequence:
            collect_required(node.nodes(), run, best);
            break;
        case NodeKind::Group:
            // The same run is passed down, so characters join across group borders: "ab(cd)e"
            // yields "abcde".
            collect_required(std::span<const Node>(&node.inner(), 1), run, best);
            break;
        case NodeKind::OneOrMore:
        case NodeKind::CountedRepeat: {
            // The first repetition must match; what it is next to depends on
            // the count.
            close_run();
            // An absent or zero minimum allows no repetition at all, so nothing inside is
            // required.
            if (node.kind == NodeKind::CountedRepeat && (node.min.value_or(0) == 0)) {
                break;
            }
            collect_required(std::span<const Node>(&node.inner(), 1), run, best);
            // Keeps the inner text apart from what follows: "ab(cd)+efg" gives the runs "ab", "cd"
            // and "efg", of which the last is the longest.
            close_run();
            break;
        }
        default:
            close_run();
            break;
        }
    }
}

// Whether `nodes` is a literal run with anchors that a byte comparison
// decides (SearchPlan::decided).
detail::SearchPlan::Decided decide(std::span<const Node> nodes) {
    using Decided = detail::SearchPlan::Decided;
    // Strips the anchors and a leading ".*" in a fixed order, then requires that plain characters
    // are left. "^.*abc$" loses "^", then ".*" cancels the start anchor, then "$" is removed,
    // leaving EndsWith.
    bool start = false;
    bool end = false;
    if (!nodes.empty() && nodes.front().kind == NodeKind::Start) {
        start = true;
        nodes = nodes.subspan(1);
    }
    if (!nodes.empty() && nodes.front().kind == NodeKind::ZeroOrMore && nodes.front().inner().kind == NodeKind::AnyChar) {
        // ".*" matches every prefix, so the start anchor no longer matters.
        start = false;
        nodes = nodes.subspan(1);
    }
    if (!nodes.empty() && nodes.back().kind == NodeKind::End) {
        end = true;
        nodes = nodes.subspan(0, nodes.size() - 1);
    }
    // Patterns made of anchors alone, such as "^$", have no literal to compare and stay with the
    // matcher.
    if (nodes.empty() || !std::ranges::all_of(nodes, [](const Node& n) { return n.kind == NodeKind::Char; })) {
        return Decided::No;
    }
    return start ? (end ? Decided::Equals : Decided::StartsWith) : (end ? Decided::EndsWith : Decided::Contains);
}

// Derives the search shortcuts from the top-level nodes. The result holds indexes and copied
// bytes, no pointers into the nodes, so it stays valid when the Regex is moved.
detail::SearchPlan make_plan(std::span<const Node> nodes) {
    detail::SearchPlan plan;
    plan.anchored_start = !nodes.empty() && nodes.front().kind == NodeKind::Start;
    bool prefix_captures = false;
    // Looks for the first "." run with nothing but fixed-width nodes before it. A later start then
    // enters the run later too and can reach no end position that an earlier attempt did not try.
    // "a.*b" gives stop_index 1; in "a*.*b" the loop stops at the first node.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const Node& node = nodes[k];
        const bool any_run = (node.kind == NodeKind::ZeroOrMore || node.kind == NodeKind::OneOrMore) &&
                             node.inner().kind == NodeKind::AnyChar;
        if (any_run) {
            // Captures made before the run differ from one start to the next;
            // they only matter to what follows through a back-reference.
            const bool reads_captures = std::ranges::any_of(
                nodes.subspan(k + 1), [](const Node& n) { return contains(n, NodeKind::BackReference); });
            // In "(a|b).*\1" a later start may capture another letter and succeed, so the search
            // must not be cut short. "(a).*b" reads no capture and keeps its stop_index.
            if (!(prefix_captures && reads_captures)) {
                plan.stop_index = k;
            }
            break;
        }
        if (!fixed_width(node)) {
            break;
        }
        prefix_captures = prefix_captures || contains(node, NodeKind::Group);
    }
    plan.literals.resize(nodes.size());
    // First pass: each Char gets the position and size of its own UTF-8 bytes.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (nodes[k].kind == NodeKind::Char) {
            plan.literals[k].begin = plan.literal_text.size();
            append_utf8(plan.literal_text, nodes[k].c);
            plan.literals[k].length = plan.literal_text.size() - plan.literals[k].begin;
            plan.literals[k].nodes = 1;
        }
    }
    // Second pass, from back to front because an entry adds the finished total of its successor.
    // "ab.c" gives the text "abc" with lengths 2, 1, 0 and 1: the "." separates the runs although
    // their bytes touch.
    for (std::size_t k = nodes.size(); k-- > 0;) {
        if (nodes[k].kind != NodeKind::Char) {
            continue;
        }
        if (k + 1 < nodes.size() && nodes[k + 1].kind == NodeKind::Char) {
            // Consecutive characters are encoded next to each other.
            plan.literals[k].length += plan.literals[k + 1].length;
            plan.literals[k].nodes += plan.literals[k + 1].nodes;
        }
    }
    std::string run;
    collect_required(nodes, run, plan.required);
    // collect_required() leaves the final run open, so it still has to compete with the longest
    // closed one.
    if (run.size() > plan.required.size()) {
        plan.required = std::move(run);
    }
    plan.decided = decide(nodes);
    return plan;
}

void describe_char(std::string& out, char32_t c) {
    // Blanks, control characters and values beyond Unicode are written as hexadecimal so that they
    // stay visible in the text.
    if (c <= 0x20 || c == 0x7F || c > 0x10FFFF) {
        char buffer[16];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(c), 16);
        // to_chars() writes no terminating null, so the end comes from result.ptr. A 32-bit value
        // takes at most 8 hex digits, well within the buffer.
        std::string hex(buffer, result.ptr);
        std::ranges::transform(hex, hex.begin(), [](char h) { return h >= 'a' ? static_cast<char>(h - 32) : h; });
        out += "U+";
        // Pads to four digits: a line feed is "a", then "A", and reads U+000A.
        out.append(hex.size() < 4 ? 4 - hex.size() : 0, '0');
        out += hex;
    } else {
        append_utf8(out, c);
    }
}

// Declared ahead because describe_list() and describe_quantifier() call it and it calls them.
void describe_to(std::string& out, const Node& node);

void describe_list(std::string& out, std::span<const Node> nodes, std::string_view separator) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        describe_to(out, nodes[i]);
    }
}

void describe_quantifier(std::string& out, std::string_view name, const Node& node) {
    out += name;
    out += node.lazy ? "(lazy, " : "(";
    describe_to(out, node.inner());
    out += ')';
}

void describe_to(std::string& out, const Node& node) {
    // The switch has no default: a new NodeKind needs its own case, or its nodes add nothing to
    // the text.
    switch (node.kind) {
    case NodeKind::Start:
        out += "Start";
        return;
    case NodeKind::End:
        out += "End";
        return;
    case NodeKind::AnyChar:
        out += "AnyChar";
        return;
    case NodeKind::Char:
        out += "Char(";
        describe_char(out, node.c);
        out += ')';
        return;
    case NodeKind::Sequence:
        out += "Sequence(";
        describe_list(out, node.nodes(), " ");
        out += ')';
        return;
    case NodeKind::Group:
        out += "Group(";
        text::append_decimal(out, node.index);
        out += ", ";
        describe_to(out, node.inner());
        out += ')';
        return;
    case NodeKind::Alternation:
        out += "Alternation(";
        describe_list(out, node.branches(), " | ");
        out += ')';
        return;
    case NodeKind::Optional:
        describe_quantifier(out, "Optional", node);
        return;
    case NodeKind::OneOrMore:
        describe_quantifier(out, "OneOrMore", node);
        return;
    case NodeKind::ZeroOrMore:
        describe_quantifier(out, "ZeroOrMore", node);
        return;
    case NodeKind::BackReference:
        out += "BackReference(";
        text::append_decimal(out, node.index);
        out += ')';
        return;
    case NodeKind::CharRange:
        out += "CharRange(";
        describe_char(out, node.from);
        out += '-';
        describe_char(out, node.to);
        out += ')';
        return;
    case NodeKind::CharClass:
        out += "CharClass(";
        describe_list(out, node.items(), " ");
        out += ')';
        return;
    case NodeKind::CountedRepeat:
        out += "CountedRepeat{";
        // An absent bound prints as nothing, which keeps it distinct from a written 0: "a{2,}"
        // reads CountedRepeat{2,}(Char(a)).
        if (node.min) {
            text::append_decimal(out, *node.min);
        }
        out += ',';
        if (node.max) {
            text::append_decimal(out, *node.max);
        }
        out += "}(";
        describe_to(out, node.inner());
        out += ')';
        return;
    case NodeKind::NegatedClass:
        out += "NegatedClass(";
        describe_to(out, node.char_class());
        out += ')';
        return;
    }
}

} // namespace

std::expected<Regex, RegexError> compile(std::string_view pattern) {
    std::vector<char32_t> chars;
    // An upper bound, since a character takes at least one byte.
    chars.reserve(pattern.size());
    for (std::size_t pos = 0; pos < pattern.size();) {
        const text::Utf8Sequence sequence = text::read_utf8(pattern, pos);
        if (!sequence.valid) {
            return std::unexpected(RegexError("Pattern is not valid UTF-8"));
        }
        chars.push_back(sequence.c);
        pos += sequence.length;
    }
    auto compiled = Compiler(std::move(chars)).run();
    if (!compiled) {
        return std::unexpected(std::move(compiled.error()));
    }
    Regex regex;
    regex.nodes_ = std::move(compiled->nodes);
    regex.group_count_ = compiled->group_count;
    // Must follow the move into nodes_, since the plan is computed from the nodes stored there.
    regex.plan_ = make_plan(regex.nodes_);
    return regex;
}

std::string describe(const Node& node) {
    std::string out;
    describe_to(out, node);
    return out;
}

std::string describe(std::span<const Node> nodes) {
    std::string out;
    describe_list(out, nodes, " ");
    return out;
}

} // namespace brenvale::regex
