// SipHash-1-3 with a key drawn once per process from the system's random
// source: the hash of the maps keyed by client-supplied text, so that a client
// cannot predict which names share a bucket.
#pragma once

#include <cstdint>
#include <string_view>

namespace brenvale::http::detail {

// The keyed hash of `bytes` under the process key.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view bytes) noexcept;

// SipHash-1-3 of `bytes` under an explicit 128-bit key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

} // namespace brenvale::http::detail
