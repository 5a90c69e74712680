/*
 * Runs one table of header values through parse_basic_auth. A row with an error text must fail
 * with exactly that text, and the other rows must give the listed user and password. The header
 * value is attached to each failure message, which tells the broken row.
 */
#include "http/auth.hpp"

#include <gtest/gtest.h>

namespace brenvale::http {
namespace {

TEST(BasicAuthTest, ParsesHeaderValues) {
    struct Case {
        std::string value;
        std::string user; // expected, when error is empty
        std::string password;
        std::string error;
    };
    // The rows also pin down the splitting and decoding: "a:b:c" splits at the first colon only
    // and gives the password "b:c", and in "a+b:c%41" the plus becomes a space and %41 an "A".
    const Case cases[] = {
        {"Basic bHlueDpseW54", "lynx", "lynx", ""}, // lynx:lynx
        {"  Basic \t bHlueDpseW54  extra", "lynx", "lynx", ""},
        {"Basic dXNlcg==", "user", "", ""},      // user
        {"Basic YTpiOmM=", "a", "b:c", ""},      // a:b:c
        {"Basic YStiOmMlNDE=", "a b", "cA", ""}, // a+b:c%41
        {"Basic OnB3", "", "pw", ""},            // :pw
        {"Basic", "", "", "Malfromatted Authentication header"},
        {"", "", "", "Malfromatted Authentication header"},
        {"Bearer abc", "", "", "Unknown authentication method Bearer"},
        {"basic bHlueDpseW54", "", "", "Unknown authentication method basic"},
        {"Basic bHlueDpseW54=", "", "", "Base64 string length must be multiple of 4"},
        {"Basic bHl!", "", "", "Unknown character to decode: '!'"},
        {"Basic YTol", "", "", "Missing byte after '%'"}, // a:%
        {"Basic JTp4", "", "", "Missing byte after '%'"}, // %:x
        {"Basic /w==", "", "", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"Basic YcM=", "", "", "incomplete utf-8 byte sequence from index 1"},
    };
    for (const Case& c : cases) {
        auto r = parse_basic_auth(c.value);
        // An empty error marks a row that must succeed, so a row cannot expect a failure with an
        // empty message.
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.value;
            EXPECT_EQ(r.error(), c.error) << c.value;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error();
        EXPECT_EQ(r->user, c.user) << c.value;
        EXPECT_EQ(r->password, c.password) << c.value;
    }
}

} // namespace
} // namespace brenvale::http
