/*
 * Computes SipHash over a text, plain or with A-Z folded, and keeps the one process key. The
 * public functions share the hash template, which takes in eight-byte words, then a last word of
 * tail and length, then runs the finishing rounds.
 */
#include "text/siphash.hpp"

#include "text/ascii.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#include <sys/random.h>

namespace brenvale::text {
namespace {

// memcpy allows any alignment of p, and the swap gives the same hash on either byte order.
std::uint64_t load_le64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    // One round of SipHash; the order of the statements is part of the algorithm.
    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

SipKey draw_process_key() noexcept {
    SipKey key;
    std::uint64_t words[2];
    // A short or failed read takes the fallback, so a partly filled words is not used as the key.
    if (getrandom(words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
        key.k0 = words[0];
        key.k1 = words[1];
    } else {
        // No kernel randomness (a sandbox without getrandom): the clock and
        // the address-space layout still differ from run to run.
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key.k0 = now ^ reinterpret_cast<std::uintptr_t>(&words);
        key.k1 = std::rotl(now, 29) ^ reinterpret_cast<std::uintptr_t>(&draw_process_key);
    }
    return key;
}

// The rounds, inlined into each instantiation and into keyed_hash, which
// hashes every header name of a large request.
// With Fold, the hash of the text with A-Z folded to a-z, without a copy.
template <int C, int D, bool Fold = false>
[[gnu::always_inline]] inline std::uint64_t hash(SipKey key, std::string_view data) noexcept {
    State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
            key.k1 ^ 0x7465646279746573ull};
    const char* p = data.data();
    const std::size_t n = data.size();
    for (std::size_t blocks = n / 8; blocks > 0; --blocks, p += 8) {
        std::uint64_t m = load_le64(p);
        if constexpr (Fold)
            m = fold_ascii_word(m);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r)
            s.round();
        s.v0 ^= m;
    }
    // p now stands after the whole words with 0 to 7 bytes left: for a text of 19, three bytes, at
    // bits 0, 8 and 16.
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n % 8; ++i)
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    if constexpr (Fold)
        tail = fold_ascii_word(tail); // zero bytes stay zero
    // The tail fills at most 56 bits, leaving the top byte for the length modulo 256. The length
    // goes in after the fold: 65 is the byte 'A', and folding it would change the hash.
    const std::uint64_t last = tail | static_cast<std::uint64_t>(n) << 56;
    s.v3 ^= last;
    for (int r = 0; r < C; ++r)
        s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    for (int r = 0; r < D; ++r)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

template <int C, int D> std::uint64_t siphash(SipKey key, std::string_view data) noexcept {
    return hash<C, D>(key, data);
}

// The template body is visible only here, so another pair of round counts needs its own line.
template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

namespace {
const SipKey& process_key() noexcept {
    // Initialized once, with concurrent first callers waiting; a key that changed later would make
    // stored hashes useless.
    static const SipKey key = draw_process_key();
    return key;
}
} // namespace

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
    return hash<1, 3>(process_key(), bytes);
}

// A map that hashes with this must also compare its keys ignoring ASCII case.
std::uint64_t keyed_hash_ignoring_ascii_case(std::string_view bytes) noexcept {
    return hash<1, 3, true>(process_key(), bytes);
}

} // namespace brenvale::text
