// Private: the single UTF-8 scanner behind is_valid_utf8 and validate_utf8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brenvale::url::detail {

// A length of 0 does not tell success from failure: clean input and an incomplete sequence both
// have it, and only found separates them. The other two fields carry meaning only when found is
// true.
struct Utf8Fault {
    std::size_t index = 0;   // where the bad sequence starts
    std::uint8_t length = 0; // maximal subpart length 1..3; 0 when the input ends mid-sequence
    bool found = false;
};

// Stops at the first fault and otherwise moves i over whole sequences, so each pass of the outer
// loop starts at a character boundary.
inline Utf8Fault scan_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    auto invalid = [](std::size_t at, std::uint8_t len) { return Utf8Fault{at, len, true}; };
    auto incomplete = [](std::size_t at) { return Utf8Fault{at, 0, true}; };
    auto is_cont = [](unsigned char b) { return (b & 0xC0U) == 0x80U; };

    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80U) {
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, sizeof word);
                if ((word & kHighBits) != 0)
                    break;
                i += 8;
            }
            while (i < n && p[i] < 0x80U)
                ++i;
            // Without this exit, text that ends in ASCII would have the byte at p[n] read as a
            // lead.
            if (i == n)
                break;
        }
        const unsigned char lead = p[i];
        if (lead < 0xC2U) // stray continuation byte, or overlong 2-byte lead C0/C1
            return invalid(i, 1);
        if (lead < 0xE0U) {
            if (i + 1 >= n)
                return incomplete(i);
            if (!is_cont(p[i + 1]))
                return invalid(i, 1);
            i += 2;
            continue;
        }
        // The second byte's range is narrowed for E0 (overlong), ED
        // (surrogates), F0 (overlong) and F4 (above U+10FFFF).
        unsigned char lo = 0x80U;
        // For ED A0 80 this limit drops to 9F, so A0 is refused and the fault has length 1.
        unsigned char hi = 0xBFU;
        std::size_t width = 0;
        if (lead < 0xF0U) {
            width = 3;
            if (lead == 0xE0U)
                lo = 0xA0U;
            else if (lead == 0xEDU)
                hi = 0x9FU;
        } else if (lead < 0xF5U) {
            width = 4;
            if (lead == 0xF0U)
                lo = 0x90U;
            else if (lead == 0xF4U)
                hi = 0x8FU;
        } else {
            return invalid(i, 1);
        }
        // The end is checked before the range: E0 alone is incomplete, but E0 80 is invalid with
        // length 1, because 80 already rules out every continuation.
        if (i + 1 >= n)
            return incomplete(i);
        if (p[i + 1] < lo || p[i + 1] > hi)
            return invalid(i, 1);
        // k is both the offset tested and the number of good bytes before it, so F0 9F 41 fails at
        // k = 2 and reports a subpart of 2.
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n)
                return incomplete(i);
            if (!is_cont(p[i + k]))
                return invalid(i, static_cast<std::uint8_t>(k));
        }
        i += width;
    }
    return {};
}

} // namespace brenvale::url::detail
