// The regular-expression compiler and matcher. The input is a pattern and a
// subject separated by the first NUL byte (without one, the pattern is
// matched against itself); both are bounded in size, so together with the
// matcher's step limit every input finishes quickly and a slow one is a hang
// worth reporting.
//
// Checked: has_match gives the first answer of find_matches; matches lie in
// the subject, in order, and make progress; a search that did not run out of
// steps has the same first match under a larger limit; and with no upper-case
// or non-ASCII byte anywhere, case-insensitive matching answers as
// case-sensitive matching does.
#include "fuzz_check.hpp"
#include "regex/matcher.hpp"
#include "regex/regex.hpp"

#include <algorithm>

namespace {

using namespace brenvale;
using fuzz::check;

constexpr std::size_t kMaxPattern = 256;
constexpr std::size_t kMaxSubject = 1024;
constexpr std::uint64_t kSmallStepLimit = std::uint64_t{1} << 14;
constexpr int kMaxMatches = 8;

bool within(std::string_view piece, std::string_view subject) {
    return piece.empty() ||
           (piece.data() >= subject.data() && piece.data() + piece.size() <= subject.data() + subject.size());
}

void check_all_matches(const regex::Regex& re, std::string_view subject) {
    regex::Matches matches = regex::find_matches(re, subject, true, kSmallStepLimit);
    std::optional<regex::Match> previous;
    for (int i = 0; i < kMaxMatches; ++i) {
        std::optional<regex::Match> match = matches.next_match();
        if (!match)
            break;
        check(match->offset <= subject.size() && match->text.data() == subject.data() + match->offset &&
                  match->text.size() <= subject.size() - match->offset,
              "a match is the piece of the subject at its offset");
        for (std::size_t slot = 0; slot < re.group_count(); ++slot)
            check(within(matches.capture(slot), subject), "a capture is a piece of the subject");
        if (previous) {
            check(match->offset >= previous->offset + previous->text.size(), "matches do not overlap");
            check(!previous->text.empty() || match->offset > previous->offset, "an empty match is followed further on");
        }
        previous = match;
    }
    if (matches.exhausted())
        check(!matches.next_match().has_value(), "an abandoned search reports nothing more");
}

bool ascii_without_upper_case(std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t separator = input.find('\0');
    const std::string_view pattern = input.substr(0, separator);
    const std::string_view subject = separator == std::string_view::npos ? pattern : input.substr(separator + 1);
    if (pattern.size() > kMaxPattern || subject.size() > kMaxSubject)
        return 0;

    auto re = regex::compile(pattern);
    if (!re) {
        check(!re.error().message().empty(), "a compile error has a message");
        return 0;
    }
    (void)regex::describe(re->nodes());

    // Every search is bounded by the small step limit: the calls with the
    // default limit only run once a small search has shown that they finish
    // within it, so that an input costs a bounded number of steps and a slow
    // one means that work escapes the step count.
    regex::Matches small = regex::find_matches(*re, subject, true, kSmallStepLimit);
    const std::optional<regex::Match> small_first = small.next_match();
    if (!small.exhausted()) {
        const bool any = regex::has_match(*re, subject, true);
        check(small_first.has_value() == any, "has_match answers as the first find_matches call");
        regex::Matches full = regex::find_matches(*re, subject, true);
        check(full.next_match() == small_first, "a search that kept within its steps finds the same with more");
        if (ascii_without_upper_case(pattern) && ascii_without_upper_case(subject))
            check(regex::has_match(*re, subject, false) == any, "case folding changes nothing without upper case");
    }

    check_all_matches(*re, subject);
    return 0;
}
