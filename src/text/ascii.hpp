// ASCII letter case: the case-insensitive comparisons of the protocol (field
// names, RFC 9110 5.1; connection options, 7.6.1; tokens such as "chunked"),
// which fold only A-Z and leave every other byte, UTF-8 included, as it is.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace brenvale::text {

[[nodiscard]] constexpr char to_lower_ascii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once A-Z are folded to a-z.
[[nodiscard]] inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    // Clients mostly send names in the usual capitalisation: equal bytes are
    // the common hit and cost one memcmp.
    if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0)
        return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i]))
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
