// Base64 decoding and Basic credentials: both parsers on the raw bytes, the
// decoder on the encoding of the bytes (which must give them back), and the
// credential parser on "Basic " and that encoding.
#include "base64/base64.hpp"
#include "fuzz_check.hpp"
#include "http/auth.hpp"
#include "text/utf8.hpp"

#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

// RFC 4648 section 4, with padding.
std::string reference_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);

    if (auto decoded = base64::base64_decode(bytes)) {
        check(size % 4 == 0, "only a length that is a multiple of 4 decodes");
        check(decoded->size() <= size / 4 * 3, "three bytes at most come out of four");
    }
    if (auto credentials = http::parse_basic_auth(bytes)) {
        check(text::is_valid_utf8(credentials->user) && text::is_valid_utf8(credentials->password),
              "credentials are UTF-8");
    }

    const std::string encoded = reference_encode(bytes);
    auto decoded = base64::base64_decode(encoded);
    check(decoded.has_value() && *decoded == bytes, "decoding the encoding gives the bytes back");

    auto credentials = http::parse_basic_auth("Basic " + encoded);
    if (bytes.empty()) {
        check(!credentials.has_value(), "\"Basic \" alone has no credentials");
    } else if (!text::is_valid_utf8(bytes)) {
        check(!credentials.has_value(), "credentials that are not UTF-8 are refused");
    } else if (bytes.find_first_of("%+") == std::string_view::npos) {
        // Nothing to percent-decode: the text splits at its first ":".
        const std::size_t colon = bytes.find(':');
        check(credentials.has_value() && credentials->user == bytes.substr(0, colon) &&
                  credentials->password == (colon == std::string_view::npos ? "" : bytes.substr(colon + 1)),
              "credentials split at the first ':'");
    }
    return 0;
}
