// Byte ranges: parse_range on the raw text, apply_range of it to files of
// sizes at and around its bounds, and the round trip of two positions (and a
// suffix length) taken from the first 16 bytes.
#include "fuzz_check.hpp"
#include "http/request.hpp"
#include "handler/range.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

std::string decimal(std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so the conversion always fits. No terminator is
    // written; the string is built from the two pointers.
    char digits[24];
    return {digits, std::to_chars(digits, digits + sizeof digits, n).ptr};
}

// Each check needs its own request, because apply_range records its outcome in the status and
// response headers, which check_applied then reads.
http::Request fresh_request() {
    auto request = http::Request::awaiting(http::BufferedStream(http::HttpStream::memory("GET /f HTTP/1.1\r\n\r\n")));
    check(request.read_next().has_value(), "a plain GET parses");
    return request;
}

void check_applied(std::string_view value, const handler::RangeSpec& spec, std::uint64_t size) {
    http::Request request = fresh_request();
    auto range = handler::apply_range(request, value, size);
    check(range.has_value(), "a range that parses applies");
    // What the range means on a file of `size` bytes, worked out apart from
    // apply_range: a suffix is the last bytes; a last position at or past the
    // end is the end.
    std::uint64_t start = spec.start;
    // Exclusive, unlike the inclusive last position in the header text.
    std::uint64_t end = size;
    bool satisfiable = false;
    if (spec.suffix) {
        // On 100 bytes, a suffix of 30 starts at 70, while one of 500 takes the whole file;
        // comparing first keeps the subtraction from wrapping.
        start = *spec.suffix >= size ? 0 : size - *spec.suffix;
        satisfiable = *spec.suffix > 0 && size > 0;
    } else {
        // The strict comparison also keeps the + 1 from overflowing: on 100 bytes, last 9 gives
        // end 10, and last 100 leaves end at 100.
        if (spec.last && *spec.last < size)
            end = *spec.last + 1;
        // A start below the size already rules out an empty file. Reversed positions such as 5-2
        // parse but select nothing.
        satisfiable = spec.start < size && (!spec.last || spec.start <= *spec.last);
    }
    if (!satisfiable) {
        // The result still holds a value here, so the refusal shows only in the status; the range
        // itself must not be read.
        check(request.status == 416 && request.response_headers.empty(), "an unsatisfiable range is a bare 416");
        return;
    }
    check(request.status == 206, "a satisfiable range is 206");
    check(range->start == start && range->end == end, "the range is the bytes the value names within the file");
    check(range->start < range->end && range->end <= size, "the range lies within the file and is not empty");
    const std::string* length = request.response_headers.find("Content-Length");
    const std::string* content_range = request.response_headers.find("Content-Range");
    check(length && *length == decimal(range->end - range->start), "Content-Length is the range's length");
    // The header's last position is inclusive: start 0 and end 10 of 100 bytes read "bytes
    // 0-9/100", with a length of 10.
    check(content_range &&
              *content_range == "bytes " + decimal(range->start) + "-" + decimal(range->end - 1) + "/" + decimal(size),
          "Content-Range names the range and the size");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value = fuzz::as_text(data, size);

    if (auto spec = handler::parse_range(value)) {
        check(value.starts_with("bytes="), "only a bytes range parses");
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // A start at the maximum wraps to 0 in the + 1, which merely repeats the empty file.
        std::uint64_t sizes[] = {0, 1, spec->start, spec->start + 1, kMax};
        for (std::uint64_t file_size : sizes)
            check_applied(value, *spec, file_size);
        if (spec->suffix) {
            check_applied(value, *spec, *spec->suffix);
            // The smallest file that the suffix does not cover whole: its range starts at 1.
            check_applied(value, *spec, *spec->suffix + 1);
        }
        if (spec->last) {
            // In a file of this size the last position lies just past the end and is clamped; one
            // byte more makes it the final byte.
            check_applied(value, *spec, *spec->last);
            check_applied(value, *spec, *spec->last + 1);
        }
    } else {
        http::Request request = fresh_request();
        check(!handler::apply_range(request, value, 100).has_value() && request.status == 200 &&
                  request.response_headers.empty(),
              "a range that does not parse is ignored and changes nothing");
    }

    if (size >= 16) {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::memcpy(&first, data, 8);
        std::memcpy(&last, data + 8, 8);
        auto both = handler::parse_range("bytes=" + decimal(first) + "-" + decimal(last));
        // A failed parse compares unequal, so this also demands success, even when first is
        // greater than last.
        check(both == handler::RangeSpec{first, last, std::nullopt}, "first and last positions read back");
        auto open = handler::parse_range("bytes=" + decimal(first) + "-");
        check(open == handler::RangeSpec{first, std::nullopt, std::nullopt}, "an open range reads back");
        auto suffix = handler::parse_range("bytes=-" + decimal(last));
        check(suffix == handler::RangeSpec{0, std::nullopt, last}, "a suffix length reads back");
    }
    return 0;
}
