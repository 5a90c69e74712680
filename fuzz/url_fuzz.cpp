// Percent-coding and UTF-8 validation: url_decode against a plain decoder,
// url_encode's output form, the round trip (decoding the encoding gives the
// text back when it is UTF-8, and fails when it is not), and both UTF-8
// validators against a plain one.
#include "fuzz_check.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for any other character.
// reference_decode relies on the negative value to spot a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// "%XY" to the byte 0xXY and "+" to a space, in one pass; nullopt for a bad
// escape. UTF-8 is not checked here.
std::optional<std::string> reference_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // The count includes the '%' itself, so "%4" at the end of the text leaves 2 and is
            // refused before text[i + 1] and text[i + 2] are read.
            if (text.size() - i < 3)
                return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // "%4A" gives 4 * 16 + 10 = 74, the letter 'J'.
            out += static_cast<char>(hi * 16 + lo);
            // Passes the two digits, and the loop's own step passes the '%'. Decoded bytes are not
            // looked at again, so "%2541" gives "%41" and not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// '+' is not in the unreserved set, so a space written as '+' fails here; it has to appear as
// "%20".
void check_encoded_form(std::string_view encoded) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (is_unreserved(encoded[i]))
            continue;
        check(encoded[i] == '%' && encoded.size() - i >= 3, "an encoded text holds unreserved bytes and escapes");
        for (char c : encoded.substr(i + 1, 2))
            check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "escapes use upper-case hexadecimal digits");
        i += 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    const bool valid = fuzz::reference_utf8(text);
    check(text::is_valid_utf8(text) == valid, "is_valid_utf8 agrees with the plain validator");
    check(text::validate_utf8(text).has_value() == valid, "validate_utf8 agrees with the plain validator");

    const bool needs_decoding = text.find_first_of("%+") != std::string_view::npos;
    auto decoded = url::url_decode(text);
    if (!needs_decoding) {
        // Comparing the data pointers shows that no copy was made, which equal contents alone
        // would not prove.
        check(decoded.has_value() && decoded->is_borrowed() && decoded->view().data() == text.data(),
              "text without '%' or '+' is returned as it is");
    } else {
        const std::optional<std::string> expected = reference_decode(text);
        // reference_decode leaves UTF-8 unchecked, so its result is checked here. "%FF" is a
        // well-formed escape, yet its byte is not UTF-8 and url_decode has to fail.
        const bool ok = expected && fuzz::reference_utf8(*expected);
        check(decoded.has_value() == ok, "url_decode fails exactly for bad escapes and bad UTF-8");
        if (decoded)
            check(decoded->view() == *expected, "url_decode agrees with the plain decoder");
    }

    auto encoded = url::url_encode(text);
    check_encoded_form(encoded.view());
    const bool all_unreserved = std::all_of(text.begin(), text.end(), is_unreserved);
    check(encoded.is_borrowed() == all_unreserved, "url_encode borrows exactly the texts that need no escape");
    // Starting from a non-empty string tells appending from replacing. If the call replaced the
    // "x", substr(1) would drop the encoding's first character and the comparison would fail.
    std::string appended = "x";
    url::url_encode_append(appended, text);
    check(appended.substr(1) == encoded.view(), "url_encode_append appends what url_encode returns");

    auto round_trip = url::url_decode(encoded.view());
    if (valid)
        check(round_trip.has_value() && round_trip->view() == text, "decoding the encoding gives the text back");
    else
        check(!round_trip.has_value(), "the encoding of text that is not UTF-8 does not decode");
    return 0;
}
