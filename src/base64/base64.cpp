#include "base64/base64.hpp"

#include <array>
#include <cstdint>

namespace brenvale::base64 {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSkip = 0xFE; // CR, LF
constexpr std::uint8_t kEnd = 0xFD;  // "="

constexpr std::array<std::uint8_t, 256> kSextet = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t v = 0; v < 64; ++v)
        t[static_cast<unsigned char>(kAlphabet[v])] = v;
    t['\r'] = kSkip;
    t['\n'] = kSkip;
    t['='] = kEnd;
    return t;
}();

// The whole character starting at text[at]: a UTF-8 lead byte brings its
// continuation bytes along, so the message shows the character as sent.
std::string_view character_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t width = 1;
    if (lead >= 0xF0 && lead < 0xF8)
        width = 4;
    else if (lead >= 0xE0)
        width = 3;
    else if (lead >= 0xC0)
        width = 2;
    std::size_t len = 1;
    while (len < width && at + len < text.size() && (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80)
        ++len;
    return text.substr(at, len);
}

} // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    const std::size_t length = text.size();
    if (length % 4 != 0)
        return std::unexpected(std::string("Base64 string length must be multiple of 4"));
    if (length == 0)
        return std::string();

    // Each trailing "=" is looked at by itself ("x=y" at the end counts one).
    const std::size_t padding = (text[length - 1] == '=' ? 1 : 0) + (text[length - 2] == '=' ? 1 : 0);
    std::string out(length / 4 * 3 - padding, '\0');
    std::size_t written = 0;
    // The capacity bound holds for every input (data ends before any counted
    // "="), but a write never passes it regardless.
    auto put = [&](unsigned value) {
        if (written < out.size())
            out[written++] = static_cast<char>(static_cast<unsigned char>(value));
    };

    unsigned group[4] = {};
    std::size_t known = 0; // sextets of the current group read so far
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t v = kSextet[static_cast<unsigned char>(text[i])];
        if (v == kSkip)
            continue;
        if (v == kEnd)
            break;
        if (v == kInvalid) {
            std::string message = "Unknown character to decode: '";
            message += character_at(text, i);
            message += '\'';
            return std::unexpected(std::move(message));
        }
        group[known++] = v;
        if (known == 2) {
            put(group[0] << 2 | group[1] >> 4);
        } else if (known == 4) {
            put((group[1] & 0x0F) << 4 | group[2] >> 2);
            put((group[2] & 0x03) << 6 | group[3]);
            known = 0;
        }
    }
    // End of the data inside a group: a lone sextet still makes a byte, and
    // three sextets make the second byte.
    if (known == 1)
        put(group[0] << 2);
    else if (known == 3)
        put((group[1] & 0x0F) << 4 | group[2] >> 2);
    out.resize(written);
    return out;
}

} // namespace brenvale::base64
