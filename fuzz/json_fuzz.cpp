// The JSON lexer and parser: tokens are ordered spans inside the text; a
// parse with trailing commas allowed accepts whatever the strict parse does,
// with the same value; and a parsed value, written out again, parses back to
// an equal value.
#include "fuzz_check.hpp"
#include "json/lexer.hpp"
#include "json/parser.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

// Writes `value` in the dialect the parser reads: strings as written (their
// content is kept raw), numbers in plain decimal. False when a number cannot
// be written so (infinity).
bool render(const json::JsonValue& value, std::string& out) {
    switch (value.kind()) {
    case json::JsonValue::Kind::Array: {
        out += '[';
        bool first = true;
        for (const json::JsonValue& element : *value.as_array()) {
            if (!first)
                out += ',';
            first = false;
            if (!render(element, out))
                return false;
        }
        out += ']';
        return true;
    }
    case json::JsonValue::Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : *value.as_object()) {
            if (!first)
                out += ',';
            first = false;
            out.append(1, '"').append(key).append("\":");
            if (!render(member, out))
                return false;
        }
        out += '}';
        return true;
    }
    case json::JsonValue::Kind::String:
        out.append(1, '"').append(*value.as_string()).append(1, '"');
        return true;
    case json::JsonValue::Kind::Number: {
        const double d = *value.as_number();
        if (!std::isfinite(d))
            return false;
        char digits[400];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed);
        check(ec == std::errc{}, "a finite double is written in plain decimal");
        out.append(digits, end);
        return true;
    }
    case json::JsonValue::Kind::True:
        out += "true";
        return true;
    case json::JsonValue::Kind::False:
        out += "false";
        return true;
    case json::JsonValue::Kind::Null:
        out += "null";
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto tokens = json::tokenize(text);
    if (!tokens) {
        check(!tokens.error().fpos.has_value(), "lexer errors carry no position");
        return 0;
    }
    std::uint64_t end = 0;
    for (const json::Token& token : *tokens) {
        check(token.span.offset >= end && token.span.len > 0 && token.span.offset + token.span.len <= size,
              "tokens are ordered, non-empty spans of the text");
        end = token.span.offset + token.span.len;
        const json::FilePosition at = json::file_position(token.span, text);
        check(at.start_line < at.end_line || (at.start_line == at.end_line && at.start_col <= at.end_col),
              "a token's position does not end before it starts");
    }

    auto strict = json::parse(text, *tokens, {});
    auto lenient = json::parse(text, *tokens, {.max_depth = UINT32_MAX, .allow_trailing_comma = true});
    if (!strict)
        return 0;
    check(lenient.has_value() && *lenient == *strict, "allowing trailing commas keeps every strict parse");

    std::string written;
    if (!render(*strict, written))
        return 0;
    auto written_tokens = json::tokenize(written);
    check(written_tokens.has_value(), "a written value tokenizes");
    auto reread = json::parse(written, *written_tokens, {});
    check(reread.has_value() && *reread == *strict, "a written value parses back to itself");
    return 0;
}
