// Decimal rendering of counters in messages.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace brenvale::json::detail {

inline void append_decimal(std::string& out, std::uint64_t n) {
    char buf[20];
    const auto result = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, result.ptr);
}

} // namespace brenvale::json::detail
