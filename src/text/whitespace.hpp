// Splitting and trimming at Unicode White_Space characters in UTF-8 text.
// ASCII white space (tab, LF, VT, FF, CR, space) is recognised directly; the
// other members of the set are U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. The text need not be valid
// UTF-8: a byte that starts no white space character is not white space, and
// nothing past the end is read. All functions are pure and never allocate.
#pragma once

#include <cstddef>
#include <string_view>

namespace brenvale::text {

// Length in bytes of the White_Space character that starts at s[i], or 0.
[[nodiscard]] inline std::size_t whitespace_at(std::string_view s, std::size_t i) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    std::size_t left = s.size() - i;
    if (b == 0xC2 && left >= 2) {
        auto c = static_cast<unsigned char>(s[i + 1]);
        return (c == 0x85 || c == 0xA0) ? 2 : 0;
    }
    if (left < 3)
        return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    auto c2 = static_cast<unsigned char>(s[i + 2]);
    if (b == 0xE1)
        return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
    if (b == 0xE2) {
        if (c1 == 0x80)
            return (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80 ? 3 : 0;
        return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;
    }
    if (b == 0xE3)
        return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
    return 0;
}

// Length of the White_Space character that ends s (just before s.size()), or 0.
[[nodiscard]] inline std::size_t whitespace_before_end(std::string_view s) noexcept {
    std::size_t n = s.size();
    if (n == 0)
        return 0;
    auto last = static_cast<unsigned char>(s[n - 1]);
    if (last < 0x80)
        return whitespace_at(s, n - 1);
    if (n >= 2 && whitespace_at(s, n - 2) == 2)
        return 2;
    if (n >= 3 && whitespace_at(s, n - 3) == 3)
        return 3;
    return 0;
}

[[nodiscard]] inline std::string_view trim_whitespace(std::string_view s) noexcept {
    // ASCII bytes are told apart here; whitespace_at and
    // whitespace_before_end only for the rest, which header lines and
    // values seldom start or end with.
    const auto ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t w = b < 0x80 ? (ascii_space(b) ? 1 : 0) : whitespace_at(s, i);
        if (w == 0)
            break;
        i += w;
    }
    s.remove_prefix(i);
    while (!s.empty()) {
        const auto b = static_cast<unsigned char>(s.back());
        std::size_t w = b < 0x80 ? (ascii_space(b) ? 1 : 0) : whitespace_before_end(s);
        if (w == 0)
            break;
        s.remove_suffix(w);
    }
    return s;
}

// Stores up to out.size() tokens of `s`, separated by runs of white space, and
// returns how many were stored. Missing tokens stay as they were.
template <std::size_t N> std::size_t split_whitespace(std::string_view s, std::string_view (&out)[N]) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size() && count < N) {
        while (i < s.size()) {
            std::size_t w = whitespace_at(s, i);
            if (w == 0)
                break;
            i += w;
        }
        if (i >= s.size())
            break;
        std::size_t start = i;
        while (i < s.size() && whitespace_at(s, i) == 0)
            ++i;
        out[count++] = s.substr(start, i - start);
    }
    return count;
}

} // namespace brenvale::text
