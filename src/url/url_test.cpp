/*
 * Checks percent-decoding and percent-encoding against tables of literal inputs, then checks who
 * owns the resulting text. The table tests put the input in each failure message, since one loop
 * runs many cases. The ownership tests also compare data pointers, because equal text alone can't
 * tell a borrowed result from a copy.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvale::url {
namespace {

TEST(UrlDecode, DecodesEscapesAndPlus) {
    // The "%00" case needs an explicit length of 1: a view built from a plain literal ends at the
    // first zero byte and would be empty.
    struct Case {
        std::string_view input;
        std::string_view decoded;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"",                    ""},
        {"%41%62",              "Ab"},
        {"%4a",                 "J"},
        {"%4A",                 "J"},
        {"a+b",                 "a b"},
        {"+",                   " "},
        {"%2B",                 "+"},
        {"%2541",               "%41"}, // one pass: a decoded "%" starts nothing
        {"%C3%A9",              "\xC3\xA9"},
        {"caf\xC3\xA9+%C3%A9",  "caf\xC3\xA9 \xC3\xA9"},
        {"/docs/my%20file.txt", "/docs/my file.txt"},
        {"%00",                 std::string_view("\0", 1)},
        {"long plain prefix+x", "long plain prefix x"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto result = url_decode(c.input);
        // Ends the test before the next line reads a result that holds no text.
        ASSERT_TRUE(result.has_value()) << "input '" << c.input << "': " << result.error();
        EXPECT_EQ(result->view(), c.decoded) << "input '" << c.input << "'";
    }
}

// Several cases fix which error is reported. "%G" lacks a second byte, and that counts before "G"
// not being a hex digit. "%E2%82+" gives an invalid sequence, not an incomplete one, because the
// "+" has become a space that follows the two bytes.
TEST(UrlDecode, RejectsBadEscapesAndInvalidUtf8) {
    struct Case {
        std::string_view input;
        std::string_view error;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"%",           "Missing byte after '%'"},
        {"%4",          "Missing byte after '%'"},
        {"ab%",         "Missing byte after '%'"},
        {"%G",          "Missing byte after '%'"},
        {"%G1",         "71 is not a valid hex digit"},
        {"%1G",         "71 is not a valid hex digit"},
        {"%%41",        "37 is not a valid hex digit"},
        {"%\xC3\xA9",   "195 is not a valid hex digit"}, // byte value in decimal
        {"%FF%G1",      "71 is not a valid hex digit"}, // escapes before UTF-8
        {"%41%4",       "Missing byte after '%'"},
        {"%C3",         "incomplete utf-8 byte sequence from index 0"},
        {"a+%E2%82",    "incomplete utf-8 byte sequence from index 2"},
        {"ab%FF",       "invalid utf-8 sequence of 1 bytes from index 2"},
        {"%2541%C0%80", "invalid utf-8 sequence of 1 bytes from index 3"}, // index in decoded bytes
        {"%ED%A0%80",   "invalid utf-8 sequence of 1 bytes from index 0"},
        {"%E2%82+",     "invalid utf-8 sequence of 2 bytes from index 0"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto result = url_decode(c.input);
        ASSERT_FALSE(result.has_value()) << "input '" << c.input << "' decoded to '" << result->view() << "'";
        EXPECT_EQ(result.error(), c.error) << "input '" << c.input << "'";
    }
}

TEST(UrlEncode, EscapesAllButUnreserved) {
    struct Case {
        std::string_view input;
        std::string_view encoded;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"",                                ""},
        {"-._~",                            "-._~"},
        {"AZaz09",                          "AZaz09"},
        {"a b/\xC3\xA9",                    "a%20b%2F%C3%A9"},
        {"%+?=&#",                          "%25%2B%3F%3D%26%23"},
        {"my docs",                         "my%20docs"},
        {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(url_encode(c.input).view(), c.encoded) << "input '" << c.input << "'";
        // A non-empty start shows that appending keeps what is there and escapes only the new
        // text: the slashes of "/x/" stay, while a "/" in the input becomes "%2F".
        std::string appended = "/x/";
        url_encode_append(appended, c.input);
        EXPECT_EQ(appended, "/x/" + std::string(c.encoded)) << "input '" << c.input << "'";
        // For "a b/\xC3\xA9", two unreserved bytes and four escaped ones give 2 + 4 * 3 = 14.
        EXPECT_EQ(url_encoded_size(c.input), c.encoded.size()) << "input '" << c.input << "'";
    }
}

TEST(UrlText, BorrowsInputWhenNothingChanges) {
    // A named string, because both results point into its bytes until the end of the test.
    const std::string input = "index";
    const auto decoded = url_decode(input);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->is_borrowed());
    EXPECT_EQ(decoded->view().data(), input.data());

    const auto encoded = url_encode(input);
    EXPECT_TRUE(encoded.is_borrowed());
    EXPECT_EQ(encoded.view().data(), input.data());

    EXPECT_FALSE(url_decode("a+b")->is_borrowed());
    EXPECT_FALSE(url_encode("a b").is_borrowed());
}

TEST(UrlText, TakeMovesOwnedTextAndCopiesBorrowed) {
    const std::string input = "plain";
    EXPECT_EQ(url_decode(input)->take(), "plain");

    // Long enough not to fit a std::string's internal buffer. Moving a short string copies its
    // characters into the new object, so the pointer comparison below would fail even for a move.
    auto owned = url_decode("a+very+long+text+beyond+small+string+size");
    ASSERT_TRUE(owned.has_value());
    // Read before take(), which leaves the object without the text.
    const char* bytes = owned->view().data();
    const std::string taken = owned->take();
    EXPECT_EQ(taken, "a very long text beyond small string size");
    EXPECT_EQ(taken.data(), bytes); // moved, not copied
    EXPECT_EQ(owned->view(), "");
}

} // namespace
} // namespace brenvale::url
