#include "handler/range.hpp"

#include "text/decimal.hpp"

#include <charconv>

namespace brenvale::handler {
namespace {

enum class NumberError { Empty, InvalidDigit, TooLarge };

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
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(NumberError::TooLarge);
    return n;
}

} // namespace

void accept_ranges(http::Request& request) {
    request.set_header("Accept-Ranges", "bytes");
}

std::expected<RangeSpec, std::string> parse_range(std::string_view value) {
    std::size_t eq = value.find('=');
    if (value.substr(0, eq) != "bytes")
        return std::unexpected("Unknown unit");
    if (eq == std::string_view::npos)
        return std::unexpected("Missing range");
    std::string_view range = value.substr(eq + 1);
    range = range.substr(0, range.find('='));
    std::size_t dash = range.find('-');
    std::string_view first = range.substr(0, dash);
    RangeSpec spec;
    auto start = read_u64(first);
    if (!start) {
        switch (start.error()) {
        case NumberError::Empty:
            return std::unexpected("cannot parse integer from empty string");
        case NumberError::InvalidDigit:
            return std::unexpected("invalid digit found in string");
        case NumberError::TooLarge:
            return std::unexpected("number too large to fit in target type");
        }
    }
    spec.start = *start;
    if (dash != std::string_view::npos) {
        std::string_view rest = range.substr(dash + 1);
        if (auto last = read_u64(rest.substr(0, rest.find('-'))))
            spec.last = *last;
    }
    return spec;
}

std::expected<ByteRange, std::string> apply_range(http::Request& request, std::string_view value, std::uint64_t size) {
    auto spec = parse_range(value);
    if (!spec)
        return std::unexpected(std::move(spec.error()));
    ByteRange range{spec->start, size};
    bool satisfiable = true;
    if (spec->last) {
        // Compared before adding, so the largest last position cannot overflow.
        if (*spec->last < size)
            range.end = *spec->last + 1;
        else
            satisfiable = false;
    }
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
    text::append_decimal(header, range.end - 1);
    header += '/';
    text::append_decimal(header, size);
    request.set_header("Content-Range", header);
    return range;
}

} // namespace brenvale::handler
