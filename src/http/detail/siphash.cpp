/*
 * Mixes the input, 8 bytes at a time, into four 64-bit words that start from the key, then folds
 * them into one result. A final block carries the leftover bytes and the length. keyed_hash
 * supplies a key made on its first call and kept until the process ends, so its values are
 * comparable within one run only.
 */
#include "http/detail/siphash.hpp"

#include <cstring>
#include <random>

namespace brenvale::http::detail {
namespace {

// Needs b within 1 to 63, since shifting by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

struct ProcessKey {
    std::uint64_t k0, k1;
    ProcessKey() {
        std::random_device rd;
        k0 = (std::uint64_t{rd()} << 32) ^ rd();
        k1 = (std::uint64_t{rd()} << 32) ^ rd();
    }
};

} // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t blocks = n / 8;
    for (std::size_t i = 0; i < blocks; ++i, p += 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8); // little-endian host
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the lower ones up to 7 leftover bytes, so
    // inputs that differ only in trailing zero bytes give different blocks. For 11 bytes, the loop
    // above takes 8 and this block holds 3 and the number 11.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = 0; i < n % 8; ++i)
        last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
    // A local static is initialised once, even when several threads make the first call together.
    static const ProcessKey key;
    return siphash13(key.k0, key.k1, bytes);
}

} // namespace brenvale::http::detail
