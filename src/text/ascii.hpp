// ASCII letter case: the case-insensitive comparisons of the protocol (field
// names, RFC 9110 5.1; connection options, 7.6.1; tokens such as "chunked"),
// which fold only A-Z and leave every other byte, UTF-8 included, as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brenvale::text {

[[nodiscard]] constexpr char to_lower_ascii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A-Z to a-z in each byte of a word at once: a byte is an upper-case
// letter when it is ASCII, at least 'A' and not above 'Z'; the sums stay below
// 0x100 per byte, so no carry crosses into the next one (and byte order does
// not matter).
[[nodiscard]] constexpr std::uint64_t fold_ascii_word(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t low7 = w & (0x7F * ones);
    const std::uint64_t above_z = low7 + (0x7F - 'Z') * ones;
    const std::uint64_t from_a = low7 + (0x80 - 'A') * ones;
    const std::uint64_t upper = ~w & (from_a ^ above_z) & (0x80 * ones);
    return w | (upper >> 2);
}

// True when `a` and `b` are equal once A-Z are folded to a-z. Eight bytes at
// a time: equal words (the usual capitalisation on both sides) cost one
// comparison, and a difference is most often found in the first word.
[[nodiscard]] inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    const std::size_t n = a.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y && fold_ascii_word(x) != fold_ascii_word(y))
            return false;
    }
    for (; i < n; ++i)
        if (a[i] != b[i] && to_lower_ascii(a[i]) != to_lower_ascii(b[i]))
            return false;
    return true;
}

// True when the comma-separated list `list` (RFC 9110 5.6.1: elements
// trimmed of spaces and tabs, empty elements skipped) holds `token` in any
// ASCII letter case.
[[nodiscard]] inline bool list_has_token(std::string_view list, std::string_view token) noexcept {
    for (;;) {
        std::size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (equals_ignoring_ascii_case(element, token))
            return !token.empty();
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

} // namespace brenvale::text
