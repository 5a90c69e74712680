/*
 * Pins down range parsing and its effect on a request with two tables of header values. The first
 * table goes through parse_range alone and compares the parsed fields or the exact error text. The
 * second applies each value to a freshly parsed request, then looks at the status, the two
 * length-related headers and whether a range came back. A new edge case is normally one more row.
 */
#include "handler/range.hpp"
#include "testing/parse.hpp"

#include <gtest/gtest.h>

namespace brenvale::handler {
namespace {

TEST(ParseRangeTest, Values) {
    // The largest 64-bit value, expected both for its own digits and for larger numbers, which
    // read_u64 clamps to it.
    constexpr std::uint64_t kMax = 18446744073709551615u;
    struct Case {
        std::string value;
        // Compared only when error is empty; in the failing rows the {} is a filler.
        RangeSpec spec;
        std::string error;
    };
    // Several rows show where the text is cut. In "-5-6" the part after the first dash is "5-6",
    // cut again at its own dash to give suffix 5. In "-5,0-1" the same cut leaves "5,0", whose
    // comma is an invalid digit, and a bad suffix length is an error where a bad last position is
    // merely dropped. In "+-5" the first part is a lone "+".
    const Case cases[] = {
        {"bytes=0-499",                  {0, 499, {}},                  ""},
        {"bytes=500-",                   {500, {}, {}},                 ""},
        {"bytes=+5-+9",                  {5, 9, {}},                    ""},
        {"bytes=0-1,5-6",                {0, {}, {}},                   ""},
        {"bytes=3",                      {3, {}, {}},                   ""},
        {"bytes=3-4-5",                  {3, 4, {}},                    ""},
        {"bytes=3-4=9",                  {3, 4, {}},                    ""},
        {"bytes=0-18446744073709551615", {0, kMax, {}},                 ""},
        {"bytes=0-18446744073709551616", {0, kMax, {}},                 ""},
        {"bytes=18446744073709551616-",  {kMax, {}, {}},                ""},
        {"bytes=-500",                   {0, {}, 500},                  ""},
        {"bytes=-0",                     {0, {}, 0},                    ""},
        {"bytes=-+7",                    {0, {}, 7},                    ""},
        {"bytes=-5-6",                   {0, {}, 5},                    ""},
        {"bytes=-99999999999999999999",  {0, {}, kMax},                 ""},
        {"bytes=",                       {},  "cannot parse integer from empty string"},
        {"bytes=-",                      {},  "cannot parse integer from empty string"},
        {"bytes=+-5",                    {},  "invalid digit found in string"},
        {"bytes= 0-5",                   {},  "invalid digit found in string"},
        {"bytes=abc-xyz",                {},  "invalid digit found in string"},
        {"bytes=-5,0-1",                 {},  "invalid digit found in string"},
        {"bytes=-x",                     {},  "invalid digit found in string"},
        {"items=0-1",                    {},  "Unknown unit"},
        {"Bytes=0-1",                    {},  "Unknown unit"},
        {"bytes",                        {},  "Missing range"},
        {"",                             {},  "Unknown unit"},
    };
    for (const Case& c : cases) {
        auto r = parse_range(c.value);
        if (!c.error.empty()) {
            // ASSERT rather than EXPECT, because error() may not be read from a result that holds
            // a value; a failure ends the test and skips the remaining rows.
            ASSERT_FALSE(r.has_value()) << c.value;
            EXPECT_EQ(r.error(), c.error) << c.value;
            continue;
        }
        // The streamed r.error() is evaluated only when the assertion fails, which is exactly when
        // an error exists.
        ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error();
        // The defaulted equality covers all three fields, so an absent last differs from a last of
        // 0.
        EXPECT_EQ(*r, c.spec) << c.value;
    }
}

TEST(ApplyRangeTest, DecidesBetween206And416) {
    struct Case {
        std::string value;
        std::uint64_t size;
        // 200 stands for a value that was ignored; the loop also derives from it whether a range
        // must be returned.
        std::uint16_t status;
        std::string content_range; // empty: no header
        std::string length;        // "Content-Length" after the step
    };
    // Rows sit on both sides of each boundary: for 1000 bytes, first position 999 is the last one
    // served and 1000 is a 416; suffix 1000 and suffix 1001 both give the whole file. The rows of
    // size 0 still expect length "1000", since that header is preset by the loop and a 416 leaves
    // it alone.
    const Case cases[] = {
        {"bytes=0-499",                  1000, 206, "bytes 0-499/1000",   "500"},
        {"bytes=500-",                   1000, 206, "bytes 500-999/1000", "500"},
        {"bytes=0-0",                    1000, 206, "bytes 0-0/1000",     "1"},
        {"bytes=999-999",                1000, 206, "bytes 999-999/1000", "1"},
        {"bytes=0-999",                  1000, 206, "bytes 0-999/1000",   "1000"},
        {"bytes=0-1,5-6",                1000, 206, "bytes 0-999/1000",   "1000"},
        // A last position at or past the end reads as the end.
        {"bytes=0-1000",                 1000, 206, "bytes 0-999/1000",   "1000"},
        {"bytes=990-5000",               1000, 206, "bytes 990-999/1000", "10"},
        {"bytes=0-18446744073709551615", 1000, 206, "bytes 0-999/1000",   "1000"},
        // Suffixes: the last N bytes, the whole file for N at least its size.
        {"bytes=-500",                   1000, 206, "bytes 500-999/1000", "500"},
        {"bytes=-1",                     1000, 206, "bytes 999-999/1000", "1"},
        {"bytes=-1000",                  1000, 206, "bytes 0-999/1000",   "1000"},
        {"bytes=-1001",                  1000, 206, "bytes 0-999/1000",   "1000"},
        {"bytes=-99999999999999999999",  1000, 206, "bytes 0-999/1000",   "1000"},
        {"bytes=-0",                     1000, 416, "",                   "1000"},
        {"bytes=-5",                     0,    416, "",                   "1000"},
        {"bytes=1000-",                  1000, 416, "",                   "1000"},
        {"bytes=1000-2000",              1000, 416, "",                   "1000"},
        {"bytes=18446744073709551616-",  1000, 416, "",                   "1000"},
        {"bytes=5-2",                    1000, 416, "",                   "1000"},
        {"bytes=0-",                     0,    416, "",                   "1000"},
        {"bytes=0-0",                    0,    416, "",                   "1000"},
        // Values that cannot be parsed change nothing.
        {"bytes=",                       1000, 200, "",                   "1000"},
        {"bytes=abc-xyz",                1000, 200, "",                   "1000"},
        {"items=0-1",                    1000, 200, "",                   "1000"},
        {"bytes",                        1000, 200, "",                   "1000"},
        {"",                             1000, 200, "",                   "1000"},
    };
    for (const Case& c : cases) {
        // A new request for each row keeps the status and headers set by one row from reaching the
        // next.
        auto request = testing::parse_request(http::BufferedStream(http::HttpStream::memory("GET / HTTP/1.1\r\n\r\n")));
        // The same preset whatever c.size is, so a 206 shows up as a rewritten value, except where
        // the range covers all 1000 bytes.
        request->set_header("Content-Length", "1000");
        auto range = apply_range(*request, c.value, c.size);
        // A 416 returns a range as well, so has_value tells whether the value parsed, not whether
        // bytes can be served.
        EXPECT_EQ(range.has_value(), c.status != 200) << c.value;
        EXPECT_EQ(request->status, c.status) << c.value;
        // find gives a null pointer for a missing header, which the comparison below turns into
        // the table's empty string.
        const std::string* content_range = request->response_headers.find("Content-Range");
        EXPECT_EQ(content_range ? *content_range : "", c.content_range) << c.value;
        EXPECT_EQ(*request->response_headers.find("Content-Length"), c.length) << c.value;
    }
}

} // namespace
} // namespace brenvale::handler
