/*
 * Converts between seconds since 1970 and the text of HTTP dates. Formatting clamps the time,
 * splits it into a day number and a second of the day, and writes each field at its fixed offset.
 * Parsing picks one of three layouts from the fourth character, lets a Scanner consume the text
 * field by field, and joins the fields in combine, which refuses days the month does not have.
 * Both directions rest on days_from_civil and civil_from_days, which must stay exact inverses.
 */
#include "http/date.hpp"

#include <chrono>

namespace brenvale::http {
namespace {

// The order matters: format_http_date computes an index that is 0 for Sunday.
constexpr std::string_view kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// civil calendar algorithms: exact for every year, no table, no time zone).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the very end of a year.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down: -1
    // gives era -1, not 0, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The fraction gives the days before a month in a year that starts in March: 0 for March, 31
    // for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month; // 1 to 12
    unsigned day;   // 1 to 31
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365: doe 135080 gives (135080 - 92
    // + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the following calendar year, so 1970-01-01 comes out as 369
    // + 1600 + 1.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kEarliest = days_from_civil(1, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLatest = days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

constexpr bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Needs n within 0 to 99; a larger value would write a character past '9'.
void put2(char* out, unsigned n) {
    out[0] = static_cast<char>('0' + n / 10);
    out[1] = static_cast<char>('0' + n % 10);
}

// Reads the text as it is consumed; every step fails on a mismatch.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool literal(std::string_view s) {
        // A mismatch consumes nothing, which lets the asctime branch try a padding space and still
        // read two digits after it.
        if (!text_.starts_with(s))
            return false;
        text_.remove_prefix(s.size());
        return true;
    }
    // Exactly `count` decimal digits.
    bool digits(std::size_t count, unsigned& out) {
        if (text_.size() < count)
            return false;
        unsigned n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[i];
            if (c < '0' || c > '9')
                return false;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        text_.remove_prefix(count);
        out = n;
        return true;
    }
    // One of `names`; its index in `index`.
    template <std::size_t N> bool name(const std::string_view (&names)[N], unsigned& index) {
        for (std::size_t i = 0; i < N; ++i)
            if (literal(names[i])) {
                index = static_cast<unsigned>(i);
                return true;
            }
        return false;
    }
    // "HH:MM:SS" with the hour 0 to 23, the minute 0 to 59, the second 0 to 60.
    bool time_of_day(std::int64_t& seconds) {
        unsigned h = 0, m = 0, s = 0;
        if (!digits(2, h) || !literal(":") || !digits(2, m) || !literal(":") || !digits(2, s))
            return false;
        if (h > 23 || m > 59 || s > 60)
            return false;
        // At 23:59:60 the sum is 86400, and combine carries it into the next day.
        seconds = static_cast<std::int64_t>(h) * 3600 + m * 60 + s;
        return true;
    }
    [[nodiscard]] bool at_end() const { return text_.empty(); }

private:
    std::string_view text_;
};

std::optional<std::int64_t> combine(std::int64_t year, unsigned month, unsigned day, std::int64_t time) {
    if (day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    return days_from_civil(year, month, day) * kSecondsPerDay + time;
}

std::int64_t year_of(std::int64_t seconds) {
    // Rounds down for times before 1970: -1 gives 0 - 1, the day -1, which lies in 1969.
    std::int64_t days = seconds / kSecondsPerDay - (seconds % kSecondsPerDay < 0);
    return civil_from_days(days).year;
}

} // namespace

std::array<char, kHttpDateLength> format_http_date(std::int64_t seconds) {
    // Clamping first keeps the year within 1 to 9999, so each half of it fits in put2's two
    // digits.
    if (seconds < kEarliest)
        seconds = kEarliest;
    if (seconds > kLatest)
        seconds = kLatest;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t rest = seconds % kSecondsPerDay;
    // Moves a negative remainder into 0 to 86399 and takes the day back by one: -1 becomes day -1,
    // second 86399.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    const Civil date = civil_from_days(days);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);
    // Starts uninitialised; the writes below cover all 29 bytes, and no terminating null is added.
    std::array<char, kHttpDateLength> out;
    char* p = out.data();
    kDayNames[weekday].copy(p, 3);
    p[3] = ',';
    p[4] = ' ';
    put2(p + 5, date.day);
    p[7] = ' ';
    kMonthNames[date.month - 1].copy(p + 8, 3);
    p[11] = ' ';
    const auto year = static_cast<unsigned>(date.year);
    put2(p + 12, year / 100);
    put2(p + 14, year % 100);
    p[16] = ' ';
    const auto r = static_cast<unsigned>(rest);
    put2(p + 17, r / 3600);
    p[19] = ':';
    put2(p + 20, r / 60 % 60);
    p[22] = ':';
    put2(p + 23, r % 60);
    std::string_view(" GMT").copy(p + 25, 4);
    return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now) {
    Scanner in(text);
    unsigned weekday = 0, day = 0, month = 0, year = 0;
    std::int64_t time = 0;
    // A comma here follows a three-letter day name and a space marks asctime, while a long day
    // name has a letter in this place. A text that fits one form cannot fit another, so a mismatch
    // ends the parse at once.
    if (text.size() > 3 && text[3] == ',') {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (in.name(kDayNames, weekday) && in.literal(", ") && in.digits(2, day) && in.literal(" ") &&
            in.name(kMonthNames, month) && in.literal(" ") && in.digits(4, year) && in.literal(" ") &&
            in.time_of_day(time) && in.literal(" GMT") && in.at_end())
            return combine(year, month + 1, day, time);
        return std::nullopt;
    }
    if (text.size() > 3 && text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (!in.name(kDayNames, weekday) || !in.literal(" ") || !in.name(kMonthNames, month) || !in.literal(" "))
            return std::nullopt;
        if (!(in.literal(" ") ? in.digits(1, day) : in.digits(2, day)))
            return std::nullopt;
        if (in.literal(" ") && in.time_of_day(time) && in.literal(" ") && in.digits(4, year) && in.at_end())
            return combine(year, month + 1, day, time);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (!in.name(kLongDayNames, weekday) || !in.literal(", ") || !in.digits(2, day) || !in.literal("-") ||
        !in.name(kMonthNames, month) || !in.literal("-") || !in.digits(2, year) || !in.literal(" ") ||
        !in.time_of_day(time) || !in.literal(" GMT") || !in.at_end())
        return std::nullopt;
    // RFC 9110 5.6.7: a year that would lie more than 50 years ahead is the
    // latest past year with those two digits.
    const std::int64_t this_year = year_of(now);
    // Starts in the century of the present year. In 2026, 94 gives 2094, which is past 2076, so
    // 1994; in 2080, 20 gives 2020, which is not after 2030, so 2120.
    std::int64_t full_year = this_year - this_year % 100 + year;
    if (full_year > this_year + 50)
        full_year -= 100;
    else if (full_year <= this_year - 50)
        full_year += 100;
    return combine(full_year, month + 1, day, time);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // Only the two-digit year needs the present; the other forms read no clock.
    if (text.size() > 3 && (text[3] == ',' || text[3] == ' '))
        return parse_http_date(text, 0);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return parse_http_date(text, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

} // namespace brenvale::http
