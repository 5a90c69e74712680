/*
 * Turns a byte-range value into numbers, then into a half-open interval of the file and the 206 or
 * 416 that goes with it. parse_range cuts the text at '=' and '-' and leaves the digits to
 * read_u64. apply_range builds on its result, does the arithmetic against the file size, and
 * changes the request only after the value has parsed.
 */
#include "handler/range.hpp"

#include "text/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace brenvale::handler {
namespace {

enum class NumberError { Empty, InvalidDigit };

// One leading "+" is dropped before the digit check, so "+5" reads as 5 while "++5" fails on the
// second sign.
std::expected<std::uint64_t, NumberError> read_u64(std::string_view text) {
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    else if (text.empty())
        return std::unexpected(NumberError::Empty);
    if (text.empty())
        return std::unexpected(NumberError::InvalidDigit); // a lone "+"
    for (char c : text)
        if (c < '0' || c > '9')
            return std::unexpected(NumberError::InvalidDigit);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // With at least one digit and nothing but digits, overflow is the one way from_chars can fail;
    // 18446744073709551616 becomes 18446744073709551615.
    if (ec == std::errc::result_out_of_range)
        return std::numeric_limits<std::uint64_t>::max();
    return n;
}

std::string number_error_text(NumberError error) {
    return error == NumberError::Empty ? "cannot parse integer from empty string" : "invalid digit found in string";
}

} // namespace

void accept_ranges(http::Request& request) {
    request.set_header("Accept-Ranges", "bytes");
}

std::expected<RangeSpec, std::string> parse_range(std::string_view value) {
    std::size_t eq = value.find('=');
    // Without a '=' the substr yields the whole text, so "items" fails here while a bare "bytes"
    // gets through to the next check.
    if (value.substr(0, eq) != "bytes")
        return std::unexpected("Unknown unit");
    if (eq == std::string_view::npos)
        return std::unexpected("Missing range");
    std::string_view range = value.substr(eq + 1);
    range = range.substr(0, range.find('='));
    std::size_t dash = range.find('-');
    std::string_view first = range.substr(0, dash);
    std::string_view second;
    if (dash != std::string_view::npos) {
        std::string_view rest = range.substr(dash + 1);
        second = rest.substr(0, rest.find('-'));
    }
    RangeSpec spec;
    // The dash tells "-5" from an empty range: both have an empty first part, but the empty range
    // must fall through to read_u64(first) for its error.
    if (first.empty() && dash != std::string_view::npos) {
        // RFC 9110 14.1.1: suffix-range = "-" suffix-length.
        auto length = read_u64(second);
        if (!length)
            return std::unexpected(number_error_text(length.error()));
        spec.suffix = *length;
        return spec;
    }
    auto start = read_u64(first);
    if (!start)
        return std::unexpected(number_error_text(start.error()));
    spec.start = *start;
    // A failure here is not reported: "500-" and "0-x" both leave last absent.
    if (auto last = read_u64(second))
        spec.last = *last;
    return spec;
}

std::optional<ByteRange> apply_range(http::Request& request, std::string_view value, std::uint64_t size) {
    auto spec = parse_range(value);
    if (!spec)
        return std::nullopt; // RFC 9110 14.2: a Range that cannot be used is ignored
    ByteRange range{spec->start, size};
    bool satisfiable = true;
    if (spec->suffix) {
        // The min keeps the unsigned subtraction from wrapping: a suffix of 1001 on 1000 bytes
        // starts at 0.
        range.start = size - std::min(*spec->suffix, size);
        satisfiable = *spec->suffix > 0;
    } else if (spec->last) {
        // Compared before adding, so the largest last position cannot overflow.
        if (*spec->last < size)
            range.end = *spec->last + 1;
        satisfiable = *spec->last >= spec->start;
    }
    // An empty file has end 0, so every start lands here, as does start 1000 of 1000 bytes.
    if (!satisfiable || range.start >= range.end) {
        request.status = 416;
        return range;
    }
    request.status = 206;
    std::string header;
    text::append_decimal(header, range.end - range.start);
    request.set_header("Content-Length", header);
    header = "bytes ";
    text::append_decimal(header, range.start);
    header += '-';
    // end is exclusive but the header's last position is inclusive; start < end holds here, so end
    // is at least 1 and the subtraction cannot wrap.
    text::append_decimal(header, range.end - 1);
    header += '/';
    text::append_decimal(header, size);
    request.set_header("Content-Range", header);
    return range;
}

} // namespace brenvale::handler
