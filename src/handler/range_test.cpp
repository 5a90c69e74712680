#include "handler/range.hpp"
#include "testing/parse.hpp"

#include <gtest/gtest.h>

namespace brenvale::handler {
namespace {

TEST(ParseRangeTest, Values) {
    struct Case {
        std::string value;
        std::uint64_t start;
        std::optional<std::uint64_t> last;
        std::string error;
    };
    const Case cases[] = {
        {"bytes=0-499", 0, 499, ""},
        {"bytes=500-", 500, std::nullopt, ""},
        {"bytes=+5-+9", 5, 9, ""},
        {"bytes=0-1,5-6", 0, std::nullopt, ""},
        {"bytes=3", 3, std::nullopt, ""},
        {"bytes=3-4-5", 3, 4, ""},
        {"bytes=3-4=9", 3, 4, ""},
        {"bytes=0-18446744073709551615", 0, 18446744073709551615u, ""},
        {"bytes=0-18446744073709551616", 0, std::nullopt, ""},
        {"bytes=-500", 0, {}, "cannot parse integer from empty string"},
        {"bytes=", 0, {}, "cannot parse integer from empty string"},
        {"bytes=+-5", 0, {}, "invalid digit found in string"},
        {"bytes= 0-5", 0, {}, "invalid digit found in string"},
        {"bytes=-", 0, {}, "cannot parse integer from empty string"},
        {"bytes=18446744073709551616-", 0, {}, "number too large to fit in target type"},
        {"items=0-1", 0, {}, "Unknown unit"},
        {"Bytes=0-1", 0, {}, "Unknown unit"},
        {"bytes", 0, {}, "Missing range"},
        {"", 0, {}, "Unknown unit"},
    };
    for (const Case& c : cases) {
        auto r = parse_range(c.value);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.value;
            EXPECT_EQ(r.error(), c.error) << c.value;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error();
        EXPECT_EQ(*r, (RangeSpec{c.start, c.last})) << c.value;
    }
}

TEST(ApplyRangeTest, DecidesBetween206And416) {
    struct Case {
        std::string value;
        std::uint64_t size;
        std::uint16_t status;
        std::string content_range; // empty: no header
        std::string length;        // "Content-Length" after the step
    };
    const Case cases[] = {
        {"bytes=0-499", 1000, 206, "bytes 0-499/1000", "500"},
        {"bytes=500-", 1000, 206, "bytes 500-999/1000", "500"},
        {"bytes=0-0", 1000, 206, "bytes 0-0/1000", "1"},
        {"bytes=999-999", 1000, 206, "bytes 999-999/1000", "1"},
        {"bytes=0-999", 1000, 206, "bytes 0-999/1000", "1000"},
        {"bytes=0-1,5-6", 1000, 206, "bytes 0-999/1000", "1000"},
        {"bytes=0-1000", 1000, 416, "", "1000"},
        {"bytes=1000-", 1000, 416, "", "1000"},
        {"bytes=5-2", 1000, 416, "", "1000"},
        {"bytes=0-", 0, 416, "", "1000"},
        {"bytes=0-18446744073709551615", 1000, 416, "", "1000"},
    };
    for (const Case& c : cases) {
        auto request = testing::parse_request(http::BufferedStream(http::HttpStream::memory("GET / HTTP/1.1\r\n\r\n")));
        request->set_header("Content-Length", "1000");
        auto range = apply_range(*request, c.value, c.size);
        ASSERT_TRUE(range.has_value()) << c.value;
        EXPECT_EQ(request->status, c.status) << c.value;
        const std::string* content_range = request->response_headers.find("Content-Range");
        EXPECT_EQ(content_range ? *content_range : "", c.content_range) << c.value;
        EXPECT_EQ(*request->response_headers.find("Content-Length"), c.length) << c.value;
    }
}

} // namespace
} // namespace brenvale::handler
