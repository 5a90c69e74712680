/*
 * Finds the first ill-formed sequence in a byte string, turns it into a yes-or-no answer or an
 * error text, and encodes scalar values as UTF-8. Both checks share find_fault, which alternates
 * between decoding one multi-byte sequence and skipping a run of ASCII, and differ only in what
 * they do with the fault it returns. The encoder stands apart from that path, and no state is kept
 * between calls.
 */
#include "text/utf8.hpp"

#include "text/decimal.hpp"

#include <cstring>

namespace brenvale::text {
namespace {

struct Utf8Fault {
    std::size_t index = 0;   // where the bad sequence starts
    std::uint8_t length = 0; // maximal subpart length 1..3; 0 when the input ends mid-sequence
    bool found = false;
};

// Inlined into both callers: is_valid_utf8 is on every request's path, and a
// call returning the fault in memory costs more than a short line takes.
[[gnu::always_inline]] inline Utf8Fault find_fault(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] >= 0x80U) {
            Utf8Fault fault;
            // A length of 0 can only mean a fault here: the valid callback gives 2 to 4, and the
            // invalid one stores the fault before it returns 0, whatever the subpart.
            const std::size_t length = detail::decode_multibyte(
                p, n, i, [](char32_t, std::uint8_t valid_length) -> std::size_t { return valid_length; },
                [&](std::uint8_t subpart) -> std::size_t {
                    fault = {i, subpart, true};
                    return 0;
                });
            if (length == 0)
                return fault;
            i += length;
            continue;
        }
        while (i + 8 <= n) {
            std::uint64_t word;
            // Copied because p + i need not be aligned for a 64-bit load. Byte order does not
            // matter, as the mask tests the top bit of all eight bytes.
            std::memcpy(&word, p + i, sizeof word);
            if ((word & kHighBits) != 0)
                break;
            i += 8;
        }
        // Covers the word that held a non-ASCII byte and a tail shorter than eight bytes, leaving
        // i at a byte to decode or at n.
        while (i < n && p[i] < 0x80U)
            ++i;
    }
    return {};
}

} // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    return !find_fault(bytes).found;
}

std::expected<void, std::string> validate_utf8(std::string_view bytes) {
    const Utf8Fault fault = find_fault(bytes);
    if (!fault.found)
        return {};
    std::string text;
    if (fault.length == 0) {
        text = "incomplete utf-8 byte sequence from index ";
    } else {
        text = "invalid utf-8 sequence of ";
        // One digit is enough, since a nonzero length is 1 to 3.
        text += static_cast<char>('0' + fault.length);
        text += " bytes from index ";
    }
    append_decimal(text, fault.index);
    return std::unexpected(std::move(text));
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC comes here: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace brenvale::text
