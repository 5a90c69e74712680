// SipHash (Aumasson and Bernstein, 2012): a keyed hash whose output cannot be
// predicted without the key, so crafted keys cannot crowd one bucket of a map.
#pragma once

#include <cstdint>
#include <string_view>

namespace brenvale::json::detail {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// SipHash-c-d of `data` under `key`, as defined by the reference
// implementation (little-endian key and message words, 64-bit output).
template <int C, int D> std::uint64_t siphash(SipKey key, std::string_view data) noexcept;

extern template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

// A key drawn once per process from the kernel's random source.
SipKey process_sip_key() noexcept;

} // namespace brenvale::json::detail
