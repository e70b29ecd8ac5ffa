/*
 * Writes the issue time in plain hex followed by a shortened HMAC of it, which lets valid() read
 * the time back, mint the same nonce again and compare. Both issue() and valid() go through
 * mint(), so the format is built in one place.
 */
#include "turn/nonce.hpp"

#include "common/crypto.hpp"
#include "common/strings.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

namespace hub::turn {

namespace {
// 8 time bytes and 12 MAC bytes at two digits each: 16 + 24 = 40.
constexpr std::size_t nonceSize = 40;
constexpr char hexDigits[] = "0123456789abcdef";
} // namespace

NonceIssuer::NonceIssuer(Clock clock, std::chrono::seconds lifetime)
    : clock_(std::move(clock)), lifetime_(lifetime)
{
  common::randomBytes(key_);
}

std::int64_t NonceIssuer::now() const
{
  const auto t = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string NonceIssuer::mint(std::int64_t at) const
{
  std::array<std::uint8_t, 8> stamp{};
  const auto u = static_cast<std::uint64_t>(at);
  // Most significant byte first, the order valid() reads back: 258 ends in the bytes 01 02.
  for (std::size_t i = 0; i < 8; ++i)
    stamp[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  const auto mac = common::hmacSha1(key_, {stamp});
  std::string out;
  out.reserve(nonceSize);
  for (auto b : stamp)
  {
    out.push_back(hexDigits[b >> 4]);
    out.push_back(hexDigits[b & 15]);
  }
  for (std::size_t i = 0; i < 12; ++i)
  {
    out.push_back(hexDigits[mac[i] >> 4]);
    out.push_back(hexDigits[mac[i] & 15]);
  }
  return out;
}

std::string NonceIssuer::issue() const
{
  return mint(now());
}

bool NonceIssuer::valid(std::string_view nonce) const
{
  // The fixed length keeps the digit loop and the 40-byte comparison inside the caller's text.
  if (nonce.size() != nonceSize)
    return false;
  std::uint64_t stamp = 0;
  for (std::size_t i = 0; i < 16; ++i)
  {
    // Upper-case digits decode but then fail the comparison below: only
    // nonces minted here, in lower case, are valid.
    const int v = common::hexDigit(nonce[i]);
    if (v < 0)
      return false;
    stamp = (stamp << 4) | static_cast<std::uint64_t>(v);
  }
  const auto at = static_cast<std::int64_t>(stamp);
  const std::string expect = mint(at);
  // Takes the same time wherever the first difference lies.
  if (CRYPTO_memcmp(expect.data(), nonce.data(), nonceSize) != 0)
    return false;
  // Computed only after the MAC matched, so the subtraction never sees a made-up time. With a
  // lifetime of 3600, an age of 3599 passes and 3600 fails.
  const std::int64_t age = now() - at;
  // A nonce from slightly in the future only means the clock stepped back.
  return age < lifetime_.count() && age > -60;
}

} // namespace hub::turn
