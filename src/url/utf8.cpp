/*
 * Turns the fault found by detail::scan_utf8 into a yes/no answer or an error text. Both functions
 * rest on the same scan, so they agree on every input.
 */
#include "url/utf8.hpp"

#include "url/detail/utf8_scan.hpp"

#include <charconv>

namespace brenvale::url {

bool is_valid_utf8(std::string_view bytes) noexcept {
    return !detail::scan_utf8(bytes).found;
}

std::expected<void, std::string> validate_utf8(std::string_view bytes) {
    const detail::Utf8Fault fault = detail::scan_utf8(bytes);
    if (!fault.found)
        return {};
    // Holds the 20 digits of the largest 64-bit index; to_chars writes no terminator, so the
    // view's length comes from the returned end pointer.
    char digits[24];
    const auto index_end = std::to_chars(digits, digits + sizeof digits, fault.index).ptr;
    const std::string_view index(digits, static_cast<std::size_t>(index_end - digits));
    std::string text;
    if (fault.length == 0) {
        text = "incomplete utf-8 byte sequence from index ";
    } else {
        text = "invalid utf-8 sequence of ";
        text += static_cast<char>('0' + fault.length);
        text += " bytes from index ";
    }
    text += index;
    return std::unexpected(std::move(text));
}

} // namespace brenvale::url
