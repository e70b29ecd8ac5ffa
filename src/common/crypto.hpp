#pragma once
// Keyed hashes the hub's protocols need, on OpenSSL.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace hub::common {

/// HMAC-SHA1 of the concatenated `parts` under `key` (RFC 2104), as STUN
/// message integrity and the TURN REST credentials use it. Parts let a caller
/// hash a patched header and a body without copying them together. Allocates
/// one OpenSSL context per call and nothing else; all zeros only if OpenSSL
/// cannot provide HMAC-SHA1 at all. Safe from any thread.
std::array<std::uint8_t, 20> hmacSha1(std::span<const std::uint8_t> key,
                                      std::initializer_list<std::span<const std::uint8_t>> parts) noexcept;

} // namespace hub::common
