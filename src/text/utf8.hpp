// UTF-8: the one decoder, the validation of text from the network and the
// configuration, and the encoder.
//
// The rules are those of the Unicode Standard (chapter 3, table 3-7): no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// Every function reads only inside the text it is given, never allocates
// except where it says so, and is safe on any thread.
//
// A caller chooses what an ill-formed sequence means to it:
//   rejecting        read_utf8 says where a sequence is not well formed, or
//                    is_valid_utf8 for a whole text;
//   reporting        validate_utf8 names the first bad sequence and its index
//                    the way the Unicode Standard's "maximal subpart" practice
//                    delimits it:
//     "invalid utf-8 sequence of {n} bytes from index {i}"
//         {n} (1 to 3) is the longest prefix at {i} that could start a valid
//         sequence, at least 1;
//     "incomplete utf-8 byte sequence from index {i}"
//         the input ends inside a sequence that could still have been valid;
//   replacing        decode_utf8 steps over the bad byte alone and yields either
//                    U+FFFD or a marked value outside the scalar range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brenvale::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// decode_utf8<OnInvalidUtf8::Mark> yields kInvalidByteBase + the byte for a
// byte that starts no well-formed sequence: one value per byte, above
// U+10FFFF, so it equals no scalar value.
inline constexpr char32_t kInvalidByteBase = 0x110000;

// The sequence that starts at one position of a text.
struct Utf8Sequence {
    char32_t c = 0;          // the scalar value when `valid`, else 0
    std::uint8_t length = 0; // valid: 1 to 4 bytes; ill-formed: the maximal
                             // subpart, 1 to 3, or 0 when the text ends inside
                             // a sequence that could still have been valid
    bool valid = false;
};

namespace detail {

// The decoding steps behind every function of this file, for the sequence at
// text[pos] (pos < size, text[pos] not ASCII). Returns valid(c, length) for a
// well-formed sequence, or invalid(subpart) with the maximal subpart (1 to 3)
// or 0 when the text ends inside a sequence that could still have been
// valid. Each caller builds its own result at each exit, so that after
// inlining no caller pays for what another one needs (the validator never
// assembles the scalar value, the decoders never measure a subpart).
template <class Valid, class Invalid>
[[gnu::always_inline]] inline auto decode_multibyte(const unsigned char* text, std::size_t size, std::size_t pos,
                                                    Valid valid, Invalid invalid) noexcept {
    const unsigned b0 = text[pos];
    const auto at = [&](std::size_t k) -> unsigned { return text[pos + k]; };
    const auto has = [&](std::size_t k) { return pos + k < size; };
    const auto is_cont = [](unsigned b) { return (b & 0xC0U) == 0x80U; };
    if (b0 < 0xC2U) // a continuation byte, or the overlong 2-byte leads C0 and C1
        return invalid(std::uint8_t{1});
    if (b0 < 0xE0U) {
        if (!has(1))
            return invalid(std::uint8_t{0});
        if (!is_cont(at(1)))
            return invalid(std::uint8_t{1});
        return valid(static_cast<char32_t>(((b0 & 0x1FU) << 6) | (at(1) & 0x3FU)), std::uint8_t{2});
    }
    if (b0 >= 0xF5U)
        return invalid(std::uint8_t{1});
    // The second byte's range is narrowed for E0 (overlong), ED (surrogates),
    // F0 (overlong) and F4 (above U+10FFFF).
    const unsigned lo = b0 == 0xE0U ? 0xA0U : b0 == 0xF0U ? 0x90U : 0x80U;
    const unsigned hi = b0 == 0xEDU ? 0x9FU : b0 == 0xF4U ? 0x8FU : 0xBFU;
    if (!has(1))
        return invalid(std::uint8_t{0});
    if (at(1) < lo || at(1) > hi)
        return invalid(std::uint8_t{1});
    if (!has(2))
        return invalid(std::uint8_t{0});
    if (!is_cont(at(2)))
        return invalid(std::uint8_t{2});
    if (b0 < 0xF0U)
        return valid(static_cast<char32_t>(((b0 & 0x0FU) << 12) | ((at(1) & 0x3FU) << 6) | (at(2) & 0x3FU)),
                     std::uint8_t{3});
    if (!has(3))
        return invalid(std::uint8_t{0});
    if (!is_cont(at(3)))
        return invalid(std::uint8_t{3});
    return valid(static_cast<char32_t>(((b0 & 0x07U) << 18) | ((at(1) & 0x3FU) << 12) | ((at(2) & 0x3FU) << 6) |
                                       (at(3) & 0x3FU)),
                 std::uint8_t{4});
}

} // namespace detail

// Reads the sequence that starts at text[pos]; pos must be below text.size().
[[nodiscard]] inline Utf8Sequence read_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (bytes[pos] < 0x80U)
        return {static_cast<char32_t>(bytes[pos]), 1, true};
    return detail::decode_multibyte(
        bytes, text.size(), pos,
        [](char32_t c, std::uint8_t length) {
            return Utf8Sequence{c, length, true};
        },
        [](std::uint8_t subpart) {
            return Utf8Sequence{0, subpart, false};
        });
}

// What decode_utf8 yields for a byte that starts no well-formed sequence.
enum class OnInvalidUtf8 : std::uint8_t {
    Replace, // U+FFFD
    Mark,    // kInvalidByteBase + the byte
};

struct Decoded {
    char32_t c;
    std::size_t length; // bytes, at least 1
};

// Decodes the character at text[pos]; pos must be below text.size(). A byte
// that starts no well-formed sequence is one character of length 1, whatever
// follows it, so that stepping through bad text always moves forward; an
// ASCII byte is therefore always a character of its own.
template <OnInvalidUtf8 on_invalid>
[[nodiscard]] inline Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned b0 = bytes[pos];
    if (b0 < 0x80U)
        return {static_cast<char32_t>(b0), 1};
    return detail::decode_multibyte(
        bytes, text.size(), pos,
        [](char32_t c, std::uint8_t length) {
            return Decoded{c, length};
        },
        [b0](std::uint8_t) {
            return Decoded{on_invalid == OnInvalidUtf8::Replace ? kReplacementCharacter : kInvalidByteBase + b0, 1};
        });
}

// True when `bytes` is well-formed UTF-8. ASCII runs are skipped eight bytes
// at a time.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Succeeds when `bytes` is well-formed UTF-8; otherwise returns one of the
// two error texts above for the first bad sequence. Allocates only on failure.
[[nodiscard]] std::expected<void, std::string> validate_utf8(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `c` (not a surrogate, at most
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

} // namespace brenvale::text
