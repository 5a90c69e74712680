// Decimal text of unsigned numbers: the digits of a counter, a size, a status
// code or a port, without sign, leading zeros or separators ("0" for zero).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace brenvale::text {

// Appends the decimal digits of `n` to `out`.
inline void append_decimal(std::string& out, std::uint64_t n) {
    char digits[20]; // 2^64 - 1 has 20 digits
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The digits append_decimal appends, as their own text.
[[nodiscard]] inline std::string decimal(std::uint64_t n) {
    std::string out;
    append_decimal(out, n);
    return out;
}

} // namespace brenvale::text
