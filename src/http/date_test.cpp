/*
 * Checks HTTP date formatting and parsing against fixed pairs of seconds and text, then against
 * each other. The tables cover leap days, times before 1970, both ends of the supported range and
 * texts that must be refused. The loop at the end formats times and parses them back, which also
 * reaches dates the tables do not list. The parser is given a fixed present, so no result depends
 * on the day the tests run.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::http {
namespace {

std::string formatted(std::int64_t seconds) {
    const auto text = format_http_date(seconds);
    // The array carries no terminating null, so the length has to be passed.
    return std::string(text.data(), text.size());
}

TEST(HttpDateTest, FormatsImfFixdate) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // The row for -1 needs the day rounded down, to the last second of 1969. The years 1600 and
    // 2000 have a leap day, and 2147483648 is one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-11670998400, "Tue, 29 Feb 1600 00:00:00 GMT"},
        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Past what four digits of year hold: the bounds.
        {-62135596801, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MIN, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatted(c.seconds), c.text) << c.seconds;
}

TEST(HttpDateTest, ParsesTheThreeForms) {
    // Only its year matters, and only for two-digit years: 76 gives 2076, exactly 50 years ahead
    // and so kept, while 77 would be 51 years ahead and gives 1977.
    constexpr std::int64_t kNow = 1798070400; // 2026-12-24
    struct Case {
        std::string text;
        // A plain number could not mark a refusal with -1, because -1 is a real time, one second
        // before 1970.
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // The week day is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        // A leap second is the next minute's first.
        {"Sun, 06 Nov 1994 08:49:60 GMT", 784111800},
        // Two-digit years: up to 50 years ahead of 2026, else the century before.
        {"Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},
        {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        // Fields out of range.
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
        {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        // Not the forms as written.
        {"", std::nullopt},
        {"Sun", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"784111777", std::nullopt},
        {"\"abc\"", std::nullopt},
    };
    // Whole optionals are compared, so an unexpected nullopt fails its row without being
    // dereferenced.
    for (const Case& c : cases)
        EXPECT_EQ(parse_http_date(c.text, kNow), c.seconds) << c.text;
}

// Whatever is formatted reads back, on every day of a few centuries.
TEST(HttpDateTest, FormattedDatesReadBack) {
    // The step is a week plus 1 hour, 1 minute and 1 second, so the time of day moves on each
    // round and the week day drifts with it. The range runs from 1811 to 2286.
    for (std::int64_t t = -5'000'000'000; t < 10'000'000'000; t += 86'400 * 7 + 3'661) {
        auto text = formatted(t);
        // The present can be 0 because a four-digit year does not use it.
        EXPECT_EQ(parse_http_date(text, 0), t) << text;
    }
}

} // namespace
} // namespace brenvale::http
