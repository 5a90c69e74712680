/*
 * Runs base64_decode over three tables of inputs: standard encodings, forms that only a lenient
 * decoder accepts, and inputs that must fail with an exact message. Each test walks its own table
 * and shares no state with the others, so a new case is just a new row. The input is repeated in
 * every failure message, because the loop itself does not say which row failed.
 */
#include "base64/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvale::base64 {
namespace {

TEST(Base64Decode, Rfc4648Vectors) {
    struct Case {
        std::string_view encoded;
        // A view built from a plain literal ends at the first NUL, so a row with zero bytes must
        // pass its length, as "AAAA" does with 3.
        std::string_view decoded;
    };
    // clang-format off
    const std::vector<Case> cases = {  // RFC 4648 section 10
        {"",         ""},
        {"Zg==",     "f"},
        {"Zm8=",     "fo"},
        {"Zm9v",     "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"TWFu",     "Man"},
        {"TWE=",     "Ma"},
        {"TQ==",     "M"},
        {"+/+/",     "\xFB\xFF\xBF"},
        {"AAAA",     std::string_view("\0\0\0", 3)},
        {"dXOdmcazLCVlf29zKA==", "user:password"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto result = base64_decode(c.encoded);
        // ASSERT leaves the test at the first failing row, so the dereference below never touches
        // a result without a value. error() is evaluated only on failure.
        ASSERT_TRUE(result.has_value()) << "input '" << c.encoded << "': " << result.error();
        EXPECT_EQ(*result, c.decoded) << "input '" << c.encoded << "'";
    }
}

TEST(Base64Decode, LenientForms) {
    struct Case {
        std::string_view encoded;
        // For the lone sextet, "Q" has the value 16, and 16 << 2 is 64, the byte "@".
        std::string_view decoded;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"TQ\r\n",       "M"},           // CR and LF skipped, counted in the length
        {"TW\r\nFu\r\n", "Man"},
        {"\r\n\r\n",     ""},
        {"QQ==QUJD",     "A"},           // stops at the first "="
        {"QQ=!",         "A"},           // "!" is never read
        {"====",         ""},
        {"Q===",         "@"},           // a lone sextet makes one byte
        {"TWFuQ===",     "Man@"},
        {"TWFu=AAA",     "Man"},
        {"TWE=x=y=",     "Ma"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto result = base64_decode(c.encoded);
        ASSERT_TRUE(result.has_value()) << "input '" << c.encoded << "': " << result.error();
        EXPECT_EQ(*result, c.decoded) << "input '" << c.encoded << "'";
        EXPECT_EQ(result->size(), c.decoded.size()) << "input '" << c.encoded << "'";
    }
}

TEST(Base64Decode, Errors) {
    struct Case {
        // The unknown-character rows are all 4 bytes long, so that the length rule cannot reject
        // them first; "TW\nFu" is 5 bytes and fails on length, line feed included.
        std::string_view encoded;
        std::string_view error;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"T",             "Base64 string length must be multiple of 4"},
        {"TWE",           "Base64 string length must be multiple of 4"},
        {"TWFu=",         "Base64 string length must be multiple of 4"},
        {"TW\nFu",        "Base64 string length must be multiple of 4"},
        {"TQ===",         "Base64 string length must be multiple of 4"},
        {"TW!u",          "Unknown character to decode: '!'"},
        {"TW u",          "Unknown character to decode: ' '"},
        {"TW-_",          "Unknown character to decode: '-'"},   // URL-safe alphabet is not accepted
        {"T\xC3\xA9u",    "Unknown character to decode: '\xC3\xA9'"},
        {"TW\xE2\x82",    "Unknown character to decode: '\xE2\x82'"}, // truncated character at the end
        {"\x80QQQ",       "Unknown character to decode: '\x80'"},
        {std::string_view("TW\0u", 4), std::string_view("Unknown character to decode: '\0'", 32)},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto result = base64_decode(c.encoded);
        ASSERT_FALSE(result.has_value()) << "input '" << c.encoded << "' decoded to '" << *result << "'";
        // Compares the whole text by length and bytes, so the NUL inside the last row's 32-byte
        // message counts too.
        EXPECT_EQ(result.error(), c.error) << "input '" << c.encoded << "'";
    }
}

} // namespace
} // namespace brenvale::base64
