/*
 * Converts text to and from percent-encoding. Both directions first look for a byte that needs
 * changing and hand the input to UrlText::borrowed when there is none; otherwise they copy the
 * untouched prefix and rewrite the rest into one string sized beforehand. Decoding turns "+" into
 * a space and validates the rewritten bytes as UTF-8, while encoding writes a space as %20. The
 * encoders share count_reserved for the size and encode_into for the bytes, and the two must agree
 * on what is reserved.
 */
#include "url/url.hpp"

#include "text/decimal.hpp"
#include "text/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace brenvale::url {
namespace {

// Maps a byte to its digit value, or to -1 when it is no hex digit, so one lookup both converts
// and checks.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return t;
}();

// RFC 3986 section 2.3 unreserved characters.
constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (char c : {'-', '.', '_', '~'})
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

constexpr char kUpperHex[] = "0123456789ABCDEF";

inline unsigned char byte_at(std::string_view s, std::size_t i) noexcept {
    return static_cast<unsigned char>(s[i]);
}

// Index of the first "%" or "+", or s.size(); eight bytes per step.
std::size_t find_escape(std::string_view s) noexcept {
    // XOR with a repeated character turns each matching byte into zero. Subtracting one from a
    // zero byte sets its top bit, and ~v discards bytes whose top bit was set already, so the test
    // is nonzero exactly when a zero byte exists.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        if (has_zero_byte(w ^ (kOnes * '%')) || has_zero_byte(w ^ (kOnes * '+')))
            break;
    }
    // Pins down the position inside the word that matched, and covers a tail shorter than eight
    // bytes.
    for (; i < s.size(); ++i)
        if (s[i] == '%' || s[i] == '+')
            return i;
    return s.size();
}

std::string not_hex_digit(unsigned char byte) {
    std::string message = text::decimal(byte);
    message += " is not a valid hex digit";
    return message;
}

// Each byte counted here grows from one to three when encoded, hence the factor of 2 in the
// callers.
std::size_t count_reserved(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s)
        n += kUnreserved[static_cast<unsigned char>(c)] ? 0 : 1;
    return n;
}

// Writes the encoded form of `s` to `out`, which has room for it.
void encode_into(std::string_view s, char* out) noexcept {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (kUnreserved[b]) {
            *out++ = c;
        } else {
            *out++ = '%';
            *out++ = kUpperHex[b >> 4];
            *out++ = kUpperHex[b & 0x0F];
        }
    }
}

} // namespace

std::expected<UrlText, std::string> url_decode(std::string_view text) {
    const std::size_t first = find_escape(text);
    if (first == text.size())
        return UrlText::borrowed(text);

    // The result is never longer than the input: one allocation.
    std::string out(text.size(), '\0');
    char* dst = out.data();
    std::memcpy(dst, text.data(), first);
    dst += first;
    for (std::size_t i = first; i < text.size();) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be present: for "%4" only 2 bytes remain. The subtraction cannot
            // wrap, as i is below the size.
            if (text.size() - i < 3)
                return std::unexpected(std::string("Missing byte after '%'"));
            // "%4A" gives 4 and 10, so the byte written is 4 * 16 + 10 = 74, "J".
            const std::int8_t hi = kHexValue[byte_at(text, i + 1)];
            if (hi < 0)
                return std::unexpected(not_hex_digit(byte_at(text, i + 1)));
            const std::int8_t lo = kHexValue[byte_at(text, i + 2)];
            if (lo < 0)
                return std::unexpected(not_hex_digit(byte_at(text, i + 2)));
            *dst++ = static_cast<char>(hi * 16 + lo);
            i += 3;
        } else {
            *dst++ = c == '+' ? ' ' : c;
            ++i;
        }
    }
    // Cuts off the unused tail, as an escape fills one byte for three read: "a%20b" shrinks from 5
    // to 3.
    out.resize(static_cast<std::size_t>(dst - out.data()));
    // Has to wait for the whole output, because a character may be spread over several escapes, as
    // in "%C3%A9". An index in the error counts decoded bytes, not positions in the input.
    if (auto valid = text::validate_utf8(out); !valid)
        return std::unexpected(std::move(valid.error()));
    return UrlText::owned(std::move(out));
}

UrlText url_encode(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && kUnreserved[byte_at(text, first)])
        ++first;
    if (first == text.size())
        return UrlText::borrowed(text);

    const std::string_view rest = text.substr(first);
    // The size must be exact, since encode_into checks no bounds. For "a b", first is 1, rest has
    // 2 bytes and one is reserved: 1 + 2 + 2 = 5, the length of "a%20b".
    std::string out(first + rest.size() + 2 * count_reserved(rest), '\0');
    std::memcpy(out.data(), text.data(), first);
    encode_into(rest, out.data() + first);
    return UrlText::owned(std::move(out));
}

std::size_t url_encoded_size(std::string_view text) {
    return text.size() + 2 * count_reserved(text);
}

void url_encode_append(std::string& out, std::string_view text) {
    // The old size is taken before the resize and data() after it, because growing may move the
    // buffer. For the same reason text must not point into out.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2 * count_reserved(text));
    encode_into(text, out.data() + at);
}

} // namespace brenvale::url
