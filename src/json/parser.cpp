/*
 * Builds a JsonValue from the token sequence by recursive descent, without backtracking.
 * parse_value consumes an opening token and hands over to parse_array or parse_object, which call
 * it again for their contents; the methods share the read position pos_ and the nesting count
 * depth_. The first failure is passed up unchanged through the open containers. Located errors
 * name the token just before pos_, so moving an increment across a check changes the reported
 * position.
 */
#include "json/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace brenvale::json {

namespace {

using Result = std::expected<JsonValue, Error>;

// Converts the text of a Number token: ASCII digits with an optional fraction,
// correctly rounded. std::from_chars reports a result outside the double
// range instead of rounding it; such a text without a sign or an exponent is
// either at least 1 (it overflowed: infinity) or below 1 (it rounds to 0).
std::optional<double> convert_number(std::string_view digits) noexcept {
    double value = 0;
    const char* first = digits.data();
    const char* last = first + digits.size();
    // The fixed format takes no exponent, and conversion stops at a non-ASCII digit. For "1"
    // followed by U+0663, ptr ends up short of last and there is no result.
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (ptr != last || digits.empty())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // The first character other than "0" decides. A long "1000..." finds "1" and has
        // overflowed; "000.00...1" finds the dot and is too small. Comparing with last first keeps
        // the dereference in range.
        const auto lead = std::find_if(first, last, [](char c) { return c != '0'; });
        return lead == last || *lead == '.' ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc{})
        return std::nullopt;
    return value;
}

// Good for one parse, since pos_ and depth_ are not reset. It borrows the text and the tokens,
// which must outlive it, and the spans must refer to that same text.
class Parser {
public:
    // Capping the caller's limit at max_nesting here leaves a single comparison to make for each
    // value.
    Parser(std::string_view text, std::span<const Token> tokens, ParseOptions options) noexcept
        : text_(text), tokens_(tokens), max_depth_(std::min(options.max_depth, max_nesting)),
          allow_trailing_comma_(options.allow_trailing_comma) {}

    Result parse_value() {
        // With limit 0 a top-level "[]" passes, because parse_array sees the "]" without calling
        // back here. The 5 in "[5]" arrives with depth_ 1 and fails.
        if (depth_ > max_depth_)
            return fail_at_previous("Max depth reached");
        if (at_end())
            return fail_at_previous("Unknown token");
        const Token& token = tokens_[pos_];
        switch (token.kind) {
        case TokenKind::OpenBracket:
        case TokenKind::OpenBrace: {
            ++pos_;
            // Raised before the call and lowered after it on success and failure alike, so the
            // next sibling starts from the same depth.
            ++depth_;
            Result r = token.kind == TokenKind::OpenBracket ? parse_array() : parse_object();
            --depth_;
            return r;
        }
        case TokenKind::String:
            ++pos_;
            return JsonValue(std::string(string_content(token)));
        case TokenKind::Number: {
            ++pos_;
            const std::optional<double> d = convert_number(slice(token.span));
            if (!d)
                return std::unexpected(Error{"invalid float literal", std::nullopt});
            return JsonValue(*d);
        }
        case TokenKind::True:
            ++pos_;
            return JsonValue::boolean(true);
        case TokenKind::False:
            ++pos_;
            return JsonValue::boolean(false);
        case TokenKind::Null:
            ++pos_;
            return JsonValue();
        default:
            // pos_ has not moved, so the error names the token before the unexpected one: "[.5]"
            // reports the bracket at 0:0.
            return fail_at_previous("Unknown token");
        }
    }

private:
    // After "[".
    Result parse_array() {
        JsonValue::Array elements;
        for (;;) {
            if (at_end())
                return fail_at_previous("Unclosed '['");
            if (peek_is(TokenKind::CloseBracket)) {
                ++pos_;
                return JsonValue(std::move(elements));
            }
            // A comma is required only once there is an element. "[,]" therefore goes on to
            // parse_value and fails there as an unknown token.
            if (!elements.empty()) {
                if (!peek_is(TokenKind::Comma))
                    return fail_at_previous("Expected comma after element");
                ++pos_;
                if (at_end())
                    return std::unexpected(no_previous_token());
                if (peek_is(TokenKind::CloseBracket)) {
                    // The head of the loop meets the same "]" again and closes the list. A second
                    // comma is not a "]", so "[1,,]" still fails in parse_value.
                    if (allow_trailing_comma_)
                        continue;
                    return fail_at_previous("Trailing comma on list");
                }
            }
            Result element = parse_value();
            if (!element)
                return element;
            elements.push_back(std::move(*element));
        }
    }

    // After "{".
    Result parse_object() {
        JsonValue::Object entries;
        for (;;) {
            if (at_end())
                return fail_at_previous("Unclosed '{'");
            if (peek_is(TokenKind::CloseBrace)) {
                ++pos_;
                return JsonValue(std::move(entries));
            }
            // An empty map means that no entry has been read yet, so "{,}" fails here even when
            // trailing commas are allowed.
            if (entries.empty()) {
                if (!peek_is(TokenKind::String))
                    return fail_at_previous("Expected STRING");
            } else {
                if (!peek_is(TokenKind::Comma))
                    return fail_at_previous("Expected comma after element");
                ++pos_;
                if (!allow_trailing_comma_) {
                    // peek_is is also false when the tokens have run out, so a text ending after
                    // the comma gets this message too.
                    if (!peek_is(TokenKind::String))
                        return fail_at_previous("Trailing comma in object");
                } else {
                    // Runs of commas may stand before a key or before the "}".
                    for (;;) {
                        if (at_end())
                            return fail_at_previous("Unclosed '{'");
                        if (peek_is(TokenKind::String))
                            break;
                        if (peek_is(TokenKind::CloseBrace)) {
                            ++pos_;
                            return JsonValue(std::move(entries));
                        }
                        if (!peek_is(TokenKind::Comma))
                            return fail_at_previous("Expected comma after element");
                        ++pos_;
                    }
                }
            }
            // Each path to this line has just seen a String at pos_, so the index is valid. The
            // reference stays good during the recursive call because the tokens do not change.
            const Token& key_token = tokens_[pos_++];
            if (!peek_is(TokenKind::Colon))
                return fail_at_previous("Expected ':'");
            ++pos_;
            Result value = parse_value();
            if (!value)
                return value;
            // A repeated key replaces the earlier value: {"a":1,"a":2} leaves 2 under "a".
            entries.insert_or_assign(std::string(string_content(key_token)), std::move(*value));
        }
    }

    [[nodiscard]] bool at_end() const noexcept { return pos_ >= tokens_.size(); }
    // Can be called at the end of the tokens, but a false result does not tell a missing token
    // from one of another kind.
    [[nodiscard]] bool peek_is(TokenKind kind) const noexcept { return !at_end() && tokens_[pos_].kind == kind; }

    // The token's text, cut to the source text should the span reach past it.
    [[nodiscard]] std::string_view slice(Span span) const noexcept {
        // substr throws for a start past the end, and an exception leaving a noexcept function
        // would terminate the program.
        if (span.offset >= text_.size())
            return {};
        return text_.substr(span.offset, span.len);
    }

    // A String token's text without its opening and closing quotation marks.
    [[nodiscard]] std::string_view string_content(const Token& token) const noexcept {
        std::string_view s = slice(token.span);
        // A shorter text cannot hold both quotes, and size() - 2 would wrap around.
        if (s.size() < 2)
            return {};
        return s.substr(1, s.size() - 2);
    }

    static Error no_previous_token() { return Error{"Index should be valid when calling peek", std::nullopt}; }

    // Reports the last consumed token. If there is none, msg is dropped for the fixed text of
    // no_previous_token. The line and column are worked out here by a scan of the text, so a
    // successful parse does not pay for them.
    std::unexpected<Error> fail_at_previous(const char* msg) const {
        if (pos_ == 0)
            return std::unexpected(no_previous_token());
        const std::size_t previous = std::min(pos_, tokens_.size()) - 1;
        return std::unexpected(Error{msg, file_position(tokens_[previous].span, text_)});
    }

    std::string_view text_;
    std::span<const Token> tokens_;
    std::uint32_t max_depth_;
    bool allow_trailing_comma_;
    // Index of the next token to read; it only grows.
    std::size_t pos_ = 0;
    // Arrays and Objects open at the moment, at most max_depth_ + 1, as parse_value refuses to go
    // on beyond that.
    std::uint32_t depth_ = 0;
};

} // namespace

// Only allocation failure is caught. Unwinding has by then destroyed the partly built containers.
std::expected<JsonValue, Error> parse(std::string_view text, std::span<const Token> tokens, ParseOptions options) {
    try {
        return Parser(text, tokens, options).parse_value();
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error{"Out of memory", std::nullopt});
    }
}

} // namespace brenvale::json
