/*
 * Runs source text through tokenize and parse and compares the outcome in text form: values
 * through dump, errors through to_string. One table row thus fixes the message together with the
 * reported position, or the whole content of a value. Separate tests compare converted numbers as
 * doubles, check both ends of an error position, and try the nesting limit with up to a million
 * open brackets.
 */
#include "json/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brenvale::json {
namespace {

using namespace std::literals;

// A lexer failure gets a prefix, so a row that expects a parser message cannot match it by
// accident. Returning the value is sound although the tokens die here, because it owns its texts.
std::expected<JsonValue, Error> parse_text(std::string_view text, ParseOptions options = {}) {
    auto tokens = tokenize(text);
    if (!tokens)
        return std::unexpected(Error{"lexer: " + tokens.error().msg, std::nullopt});
    return parse(text, *tokens, options);
}

// A canonical rendering: Object keys sorted, strings raw between quotes,
// numbers in their shortest round-trip form.
std::string dump(const JsonValue& v) {
    switch (v.kind()) {
    case JsonValue::Kind::Array: {
        std::string out = "[";
        for (const JsonValue& e : *v.as_array()) {
            // out already holds the bracket, so a size above 1 means that an element has been
            // written and a comma is due.
            if (out.size() > 1)
                out += ',';
            out += dump(e);
        }
        return out + "]";
    }
    case JsonValue::Kind::Object: {
        // Each entry is rendered first and the results are sorted, so the output does not depend
        // on the order in which the Object is iterated. Keys get no quotes: {"b":1,"a":2} becomes
        // {a:2,b:1}.
        std::vector<std::string> entries;
        for (const auto& [key, value] : *v.as_object())
            entries.push_back(key + ":" + dump(value));
        std::sort(entries.begin(), entries.end());
        std::string out = "{";
        for (const std::string& e : entries) {
            if (out.size() > 1)
                out += ',';
            out += e;
        }
        return out + "}";
    }
    case JsonValue::Kind::String:
        return "\"" + *v.as_string() + "\"";
    case JsonValue::Kind::Number: {
        // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, *v.as_number());
        return std::string(buf, r.ptr);
    }
    case JsonValue::Kind::True:
        return "true";
    case JsonValue::Kind::False:
        return "false";
    case JsonValue::Kind::Null:
        return "null";
    }
    // The listed kinds return inside the switch; this line gives the function a result for a value
    // outside them.
    return "?";
}

// nest(2, "1") gives "[[1]]". With an empty inner text the innermost Array is empty, which matters
// at the depth limit.
std::string nest(std::size_t n, std::string_view inner) {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// Both leave max_depth at its largest value, so max_nesting is the bound in effect and the two
// differ only in the comma rule.
constexpr ParseOptions strict{UINT32_MAX, false};
constexpr ParseOptions trailing{UINT32_MAX, true};

TEST(Parse, Values) {
    struct Row {
        std::string_view text;
        ParseOptions options;
        std::string_view dumped;
    };
    // "1 }" and "[1] [2" succeed because parsing ends with the first complete value. The rows with
    // escapes show that backslashes come out exactly as they went in. Where "a" appears twice, the
    // later value wins even if it is of another kind: the Object replaces the Array.
    const Row rows[] = {
        {"8080", strict, "8080"},
        {"1 }", strict, "1"},
        {"[1] [2", strict, "[1]"},
        {"true", strict, "true"},
        {"[true,false,null]", strict, "[true,false,null]"},
        {R"("")", strict, R"("")"},
        {R"("C:\\dir")", strict, R"("C:\\dir")"},
        {R"("a\"b\u0041\n")", strict, R"("a\"b\u0041\n")"},
        {"[]", strict, "[]"},
        {"{}", strict, "{}"},
        {R"([1, [2, []], {}])", strict, "[1,[2,[]],{}]"},
        {R"({"a" : {"b" : [ 1 , 2.5 ]}})", strict, "{a:{b:[1,2.5]}}"},
        {R"({"a\"b": 1})", strict, R"({a\"b:1})"},
        {R"({"a":1,"a":2})", strict, "{a:2}"},
        {R"({"a":[1],"b":true,"a":{}})", strict, "{a:{},b:true}"},
        {"{\"port\": 8080, /* c */ \"log_file\": \"x.log\" // end\n}", strict, R"({log_file:"x.log",port:8080})"},
        {"{\r\n  \"a\": 1\r\n}\r\n", strict, "{a:1}"},
        {"[1,]", trailing, "[1]"},
        {"[1,2,]", trailing, "[1,2]"},
        {R"({"a":1,})", trailing, "{a:1}"},
        {R"({"a":1,,,})", trailing, "{a:1}"},
        {R"({"a":1,,"b":2})", trailing, "{a:1,b:2}"},
    };
    for (const Row& row : rows) {
        const auto value = parse_text(row.text, row.options);
        // Leaves the test on an unexpected error, before the next line dereferences the value.
        ASSERT_TRUE(value.has_value()) << row.text << " -> " << to_string(value.error());
        EXPECT_EQ(dump(*value), row.dumped) << row.text;
    }
}

TEST(Parse, NumbersAreCorrectlyRounded) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::string text;
        double value;
    };
    // The row of 309 digits is exactly the largest double and must not turn into infinity, while 1
    // followed by 400 zeros must. "0.", 323 zeros and a 3 make 3e-324, which is nearer to the
    // smallest subnormal, about 4.9e-324, than to 0. The "000." row checks that leading zeros do
    // not make a tiny number look like an overflow.
    const Row rows[] = {
        {"0", 0.0},
        {"007", 7.0},
        {"8080.9", 8080.9},
        {"0.1", 0.1},
        {"9007199254740993", 9007199254740992.0}, // 2^53 + 1: ties to even
        {"1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781715404"
         "5895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586850845513394"
         "2304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368",
         std::numeric_limits<double>::max()},
        {"1" + std::string(400, '0'), inf},
        {std::string(100000, '9'), inf},
        {"0." + std::string(323, '0') + "3", std::numeric_limits<double>::denorm_min()},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"000." + std::string(400, '0') + "1", 0.0},
    };
    for (const Row& row : rows) {
        const auto value = parse_text(row.text);
        ASSERT_TRUE(value.has_value()) << row.text << " -> " << to_string(value.error());
        // Compared for exact equality, since a result that is off by one unit in the last place
        // has to fail.
        EXPECT_EQ(value->as_number(), row.value) << row.text;
    }
}

TEST(Parse, ErrorsAsDisplayed) {
    struct Row {
        std::string_view text;
        ParseOptions options;
        std::string_view shown;
    };
    // The position shown belongs to the last consumed token and not to the offending one. In
    // {"port": -1} the Minus starts no value, and the Colon at column 7 is reported. In the row
    // with a two-byte character the comma is at column 4, because that character counts once. The
    // first four rows fail before any token is consumed, so the fixed message replaces the
    // specific one.
    const Row rows[] = {
        {"", strict, "Index should be valid when calling peek"},
        {"// nothing", strict, "Index should be valid when calling peek"},
        {"}", strict, "Index should be valid when calling peek"},
        {"+1", strict, "Index should be valid when calling peek"},
        {R"({"a":)", strict, "[0:4]: Unknown token"},
        {R"({"port": -1})", strict, "[0:7]: Unknown token"},
        {"[.5]", strict, "[0:0]: Unknown token"},
        {"[,]", trailing, "[0:0]: Unknown token"},
        {"[1,,]", trailing, "[0:2]: Unknown token"},
        {"[", strict, "[0:0]: Unclosed '['"},
        {"[1", strict, "[0:1]: Unclosed '['"},
        {"[1 2]", strict, "[0:1]: Expected comma after element"},
        {"[1,]", strict, "[0:2]: Trailing comma on list"},
        {"[\"\xC3\xA9\",]", strict, "[0:4]: Trailing comma on list"},
        {"[1,", strict, "Index should be valid when calling peek"},
        {"[1,", trailing, "Index should be valid when calling peek"},
        {"{", strict, "[0:0]: Unclosed '{'"},
        {R"({"a":1)", strict, "[0:5]: Unclosed '{'"},
        {R"({1:2})", strict, "[0:0]: Expected STRING"},
        {R"({,})", trailing, "[0:0]: Expected STRING"},
        {R"({"a":1 "b":2})", strict, "[0:5]: Expected comma after element"},
        {R"({"a":1,})", strict, "[0:6]: Trailing comma in object"},
        {R"({"a":1,)", strict, "[0:6]: Trailing comma in object"},
        {R"({"a":1,,"b":2})", strict, "[0:6]: Trailing comma in object"},
        {R"({"a":1,)", trailing, "[0:6]: Unclosed '{'"},
        {R"({"a":1,,)", trailing, "[0:7]: Unclosed '{'"},
        {R"({"a":1,,1})", trailing, "[0:7]: Expected comma after element"},
        {R"({"a" 1})", strict, "[0:1]: Expected ':'"},
        {R"({"a")", strict, "[0:1]: Expected ':'"},
        {R"({"a":[1,]})", strict, "[0:7]: Trailing comma on list"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", strict, "[2:3]: Expected ':'"},
        {"[\r\n1\r\n2]", strict, "[1:1]: Expected comma after element"},
        // Non-ASCII digits are Number tokens that do not convert.
        {"\xD9\xA3", strict, "invalid float literal"},
        {"[1\xD9\xA3]", strict, "invalid float literal"},
        {"{\"a\": \xC2\xBD}", strict, "invalid float literal"},
    };
    for (const Row& row : rows) {
        const auto value = parse_text(row.text, row.options);
        ASSERT_FALSE(value.has_value()) << row.text;
        EXPECT_EQ(to_string(value.error()), row.shown) << row.text;
    }
}

TEST(Parse, LocatedErrorsCarryTheWholeTokenPosition) {
    const auto value = parse_text("{\n  \"key\" 2\n}");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), (Error{"Expected ':'", FilePosition{1, 3, 1, 8}}));
}

TEST(Parse, DepthLimit) {
    struct Row {
        std::uint32_t max_depth;
        std::string text;
        std::string shown; // empty when the text parses
    };
    const std::string cap = std::to_string(max_nesting);
    // Each round adds the five characters {"a": and opens an Object that is never closed.
    const std::string deep_keys = [] {
        std::string s;
        for (int i = 0; i < 100'000; ++i)
            s += R"({"a":)";
        return s;
    }();
    // The limit counts the containers around a value. 513 nested Arrays pass when the innermost is
    // empty, but a 1 inside it would stand in 513 containers, one more than max_nesting allows.
    // The reported token is then the 513th bracket, at column 512. With deep_keys it is the Colon
    // of the 513th Object: 512 times 5 characters, plus 4, gives column 2564.
    const Row rows[] = {
        {0, "5", ""},
        {0, "[]", ""},
        {0, "{}", ""},
        {0, "[5]", "[0:0]: Max depth reached"},
        {0, R"({"a":1})", "[0:4]: Max depth reached"},
        {1, "[[]]", ""},
        {1, "[{}]", ""},
        {1, "[[1]]", "[0:1]: Max depth reached"},
        {2, "[[1]]", ""},
        // Whatever max_depth says, nesting stops at max_nesting.
        {UINT32_MAX, nest(max_nesting, "1"), ""},
        {UINT32_MAX, nest(max_nesting + 1, ""), ""},
        {UINT32_MAX, nest(max_nesting + 1, "1"), "[0:" + cap + "]: Max depth reached"},
        {UINT32_MAX, std::string(1'000'000, '['), "[0:" + cap + "]: Max depth reached"},
        {UINT32_MAX, deep_keys, "[0:" + std::to_string(5 * max_nesting + 4) + "]: Max depth reached"},
    };
    for (const Row& row : rows) {
        const auto value = parse_text(row.text, ParseOptions{row.max_depth, false});
        // Some texts here run to a million characters, so a failure message shows only the first
        // 20.
        const std::string_view head = std::string_view(row.text).substr(0, 20);
        // If a text parses although an error is expected, the comparison shows "parsed", because
        // error() may only be called when there is no value.
        if (row.shown.empty())
            EXPECT_TRUE(value.has_value()) << row.max_depth << " " << head << " -> " << to_string(value.error());
        else
            EXPECT_EQ(value ? "parsed" : to_string(value.error()), row.shown) << row.max_depth << " " << head;
    }
}

} // namespace
} // namespace brenvale::json
