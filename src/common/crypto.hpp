#pragma once
// Keyed hashes and the secure random source the hub's protocols need, on OpenSSL.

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

/// A source of secure random bytes in the shape of OpenSSL's RAND_bytes:
/// fills `n` bytes and returns 1, or returns anything else on failure. Null
/// means OpenSSL's own; tests pass one that fails.
using RandomSource = int (*)(unsigned char* out, int n);

/// Fills `out` from the secure random source. True when every byte came
/// from it; false when the source failed, and then `out` is all zeros, so
/// nothing half drawn can pass for random. For the one caller with an answer
/// to give its client when randomness fails. Safe from any thread.
[[nodiscard]] bool tryRandomBytes(std::span<std::uint8_t> out, RandomSource source = nullptr) noexcept;

/// Fills `out` from the secure random source, or never returns: a failure
/// writes "common: secure random source failed" and ends the process with
/// status 1 (common::fatalLine). Every token, identifier and key the hub
/// makes depends on these bytes being unpredictable, and a caller that went
/// on with a fallback would hand out guessable ones, so none gets the
/// chance. Safe from any thread.
void randomBytes(std::span<std::uint8_t> out, RandomSource source = nullptr) noexcept;

} // namespace hub::common
