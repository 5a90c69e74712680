// SipHash (Aumasson and Bernstein, 2012): a keyed hash whose output cannot be
// predicted without the key, so crafted keys cannot crowd one bucket of a map.
//
// The maps keyed by text from clients or configuration files (request
// headers, query parameters, JSON objects) hash with keyed_hash: SipHash-1-3
// under one key drawn once per process from the kernel's random source.
#pragma once

#include <cstdint>
#include <string_view>

namespace brenvale::text {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// SipHash-c-d of `data` under `key`, as defined by the reference
// implementation (little-endian key and message words, 64-bit output). 1-3 is
// the hash of the maps; 2-4 is there for its published reference vectors,
// which check the rounds that both share.
template <int C, int D> [[nodiscard]] std::uint64_t siphash(SipKey key, std::string_view data) noexcept;

extern template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

// SipHash-1-3 of `bytes` under the process key. The key is drawn on the first
// call (from the clock and the address-space layout where the kernel gives no
// random bytes); safe on any thread.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view bytes) noexcept;

// keyed_hash of `bytes` with A-Z read as a-z: texts that differ only in ASCII
// letter case hash alike (the map of header names, RFC 9110 5.1).
[[nodiscard]] std::uint64_t keyed_hash_ignoring_ascii_case(std::string_view bytes) noexcept;

} // namespace brenvale::text
