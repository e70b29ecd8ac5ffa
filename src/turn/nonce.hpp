#pragma once
// Nonces the relay can check without remembering them: the issue time under
// an HMAC whose key is drawn once at start-up, so only this process can mint
// one and a restart invalidates them all.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hub::turn {

class NonceIssuer
{
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `clock` defaults to the system clock; tests move it.
  explicit NonceIssuer(Clock clock = {}, std::chrono::seconds lifetime = std::chrono::hours(1));

  /// A fresh nonce: 16 hex digits of issue time, 24 of MAC.
  std::string issue() const;
  /// True for a nonce this issuer minted less than `lifetime` ago.
  bool valid(std::string_view nonce) const;

private:
  std::int64_t now() const;
  std::string mint(std::int64_t at) const;

  Clock clock_;
  std::chrono::seconds lifetime_;
  std::array<std::uint8_t, 32> key_{};
};

} // namespace hub::turn
