// HTTP dates (RFC 9110 5.6.7): the one preferred form, IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), for every date the server sends, and the
// three forms a recipient must read: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and C's asctime form
// ("Sun Nov  6 08:49:37 1994"). Times are seconds since 1970-01-01 00:00:00
// UTC, without leap seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvale::http {

// IMF-fixdate is always this long.
inline constexpr std::size_t kHttpDateLength = 29;

// The IMF-fixdate text of `seconds`, in a fixed buffer (no allocation). Times
// before 0001-01-01 00:00:00 or after 9999-12-31 23:59:59, which the form's
// four-digit year cannot hold, give those bounds.
[[nodiscard]] std::array<char, kHttpDateLength> format_http_date(std::int64_t seconds);

// Reads an HTTP date in any of the three forms, exactly as RFC 9110 writes
// them (the names in their case, "GMT", single spaces, two-digit fields; the
// asctime day may be padded with a space). A two-digit RFC 850 year is taken
// in the century that puts it at most 50 years after the year of `now`.
// Anything else, a field out of range (hour 24, minute 60, second 61, a day
// the month does not have), gives nothing; a second of 60 (a leap second) is
// read as the first second of the next minute.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now);
// The same, with `now` read from the system clock, only when the text has the
// RFC 850 form.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

} // namespace brenvale::http
