// URL percent-coding (RFC 3986 section 2.1) as this server applies it.
//
// url_decode turns percent-escaped text back into text: "%XY" becomes the
// byte 0xXY and "+" becomes a space, in paths as well as in queries. It is a
// single pass, so an escape that yields "%" never starts another escape
// ("%2541" is "%41"). The decoded bytes must be valid UTF-8 (text/utf8.hpp).
//
// url_encode escapes every byte outside the unreserved set A-Z a-z 0-9
// "-" "." "_" "~" as "%" and two upper-case hexadecimal digits.
//
// Return type: both operations are called for every path and query part of
// every request, and most inputs need no work. They therefore take a
// std::string_view and return a UrlText, which either refers to the input
// (nothing had to change: no allocation, no copy) or owns the new text (one
// allocation, one pass). A borrowed UrlText is only valid while the input's
// bytes are; call take() to get a std::string that outlives them (it moves
// the owned text, or copies the borrowed one exactly once).
//
// All functions are pure and safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brenvale::url {

// Text that is either a view of a caller's input or an owned string.
class UrlText {
public:
    UrlText() noexcept = default;

    // Refers to `input`; the caller keeps its bytes alive.
    [[nodiscard]] static UrlText borrowed(std::string_view input) noexcept {
        UrlText t;
        t.borrowed_ = input;
        return t;
    }
    [[nodiscard]] static UrlText owned(std::string text) noexcept {
        UrlText t;
        t.owned_ = std::move(text);
        t.is_owned_ = true;
        return t;
    }

    [[nodiscard]] std::string_view view() const noexcept { return is_owned_ ? std::string_view(owned_) : borrowed_; }
    operator std::string_view() const noexcept { return view(); }
    // True when this refers to the caller's input rather than owning a copy.
    [[nodiscard]] bool is_borrowed() const noexcept { return !is_owned_; }

    // The text as an owned string: moves the owned text out, or copies the
    // borrowed bytes. Leaves this UrlText empty.
    [[nodiscard]] std::string take() {
        std::string out = is_owned_ ? std::move(owned_) : std::string(borrowed_);
        *this = UrlText();
        return out;
    }

    friend bool operator==(const UrlText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::string owned_;
    std::string_view borrowed_;
    bool is_owned_ = false;
};

// Percent-decodes `text`. Without "%" or "+" in it the result borrows `text`
// as it is, with no UTF-8 check (callers hand in text that is already known
// to be UTF-8: a validated request line, validated credentials).
// Fails, returning nothing else, with:
//   "Missing byte after '%'"        fewer than two bytes follow a "%";
//   "{byte} is not a valid hex digit" a non-hex byte in an escape, {byte} in
//                                   decimal ("%G1" -> "71 is not a valid hex
//                                   digit"); the first bad escape wins;
//   the text/utf8.hpp text          the decoded bytes are not UTF-8 (checked
//                                   after the whole walk; indexes count
//                                   decoded bytes).
[[nodiscard]] std::expected<UrlText, std::string> url_decode(std::string_view text);

// Percent-encodes `text`; cannot fail. When every byte is unreserved the
// result borrows `text`.
[[nodiscard]] UrlText url_encode(std::string_view text);

// Appends the percent-encoded form of `text` to `out`, for callers building a
// larger text (links of a directory listing) without a temporary per part.
void url_encode_append(std::string& out, std::string_view text);

// The length of the percent-encoded form of `text`, for callers that size a
// buffer before they append.
[[nodiscard]] std::size_t url_encoded_size(std::string_view text);

} // namespace brenvale::url
