#include "walletauth/walletauth.hpp"

#include "common/crypto.hpp"

#include <sodium.h>

namespace hub::walletauth {

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::uint64_t base58Limb = 58ull * 58 * 58 * 58 * 58;

constexpr std::size_t walletSize = 32;
constexpr std::size_t signatureSize = 64;

constexpr std::array<std::int8_t, 256> makeDigits()
{
  std::array<std::int8_t, 256> digits{};
  for (auto& d : digits)
    d = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    digits[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return digits;
}

constexpr std::array<std::int8_t, 256> digits = makeDigits();

// Decoding is quadratic in the text's length and the texts come straight from
// clients, so anything that cannot possibly decode to `size` bytes is turned
// away before the arithmetic. A text of more than 2*size characters always
// decodes to more than `size` bytes (each non-leading character carries about
// 0.73 of a byte, each leading "1" exactly one).
std::optional<std::vector<std::uint8_t>> decodeExact(std::string_view text, std::size_t size)
{
  if (text.size() > 2 * size)
    return std::nullopt;
  auto bytes = Base58Decode(text);
  if (!bytes || bytes->size() != size)
    return std::nullopt;
  return bytes;
}

// libsodium rather than OpenSSL: it verifies about twice as fast, needs no
// key object built per call, and is the stricter of the two. It refuses
// small-order public keys and R points, non-canonical key encodings and
// signatures whose S is not reduced, forms with which a signature can be
// made to verify for more than one message or key: a wallet proof must not
// be one of those.
bool ed25519Verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature)
{
  static const bool ready = sodium_init() >= 0;
  return ready && key.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

} // namespace

const common::Error& ErrInvalidWallet()
{
  static const common::Error e("invalid wallet address");
  return e;
}

const common::Error& ErrBadSignature()
{
  static const common::Error e("wallet signature verification failed");
  return e;
}

common::Result<Nonce> NewNonce()
{
  Nonce nonce{};
  // The one draw with an answer for its client ("server error"), so it
  // reports the failure instead of ending the process.
  if (!common::tryRandomBytes(nonce))
    return common::Error("walletauth: secure random source failed");
  return nonce;
}

common::Status Verify(std::string_view wallet, std::span<const std::uint8_t> nonce,
                      std::string_view signature)
{
  auto key = decodeExact(wallet, walletSize);
  if (!key)
    return ErrInvalidWallet();
  auto sig = decodeExact(signature, signatureSize);
  if (!sig)
    return ErrBadSignature();
  if (!ed25519Verify(*key, nonce, *sig))
    return ErrBadSignature();
  return {};
}

// Both directions work on limbs of five Base58 digits (58^5 < 2^32) or four
// bytes rather than on single digits: a 64-byte signature then costs about
// 200 multiplications instead of 5,000, twice per registration.
std::string Base58Encode(std::span<const std::uint8_t> bytes)
{
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;

  // The rest as a number in base 58^5, least significant limb first, fed
  // four bytes at a time (the first group takes what the length leaves).
  std::vector<std::uint32_t> limbs;
  limbs.reserve((bytes.size() - zeros) * 137 / 500 + 2);
  for (std::size_t i = zeros; i < bytes.size();)
  {
    const std::size_t take = i == zeros && (bytes.size() - zeros) % 4 != 0 ? (bytes.size() - zeros) % 4 : 4;
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < take; ++k)
      carry = carry << 8 | bytes[i + k];
    i += take;
    const unsigned shift = static_cast<unsigned>(8 * take);
    for (auto& limb : limbs)
    {
      const std::uint64_t t = (static_cast<std::uint64_t>(limb) << shift) + carry;
      limb = static_cast<std::uint32_t>(t % base58Limb);
      carry = t / base58Limb;
    }
    while (carry > 0)
    {
      limbs.push_back(static_cast<std::uint32_t>(carry % base58Limb));
      carry /= base58Limb;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + 5 * limbs.size());
  char group[5];
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it)
  {
    std::uint32_t v = *it;
    for (int k = 4; k >= 0; --k, v /= 58)
      group[k] = alphabet[v % 58];
    // The leading limb without its leading zero digits.
    std::size_t from = 0;
    if (it == limbs.rbegin())
      while (from < 4 && group[from] == '1')
        ++from;
    out.append(group + from, 5 - from);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base58Decode(std::string_view text)
{
  if (text.empty())
    return std::nullopt;

  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1')
    ++ones;

  // The rest as a number in base 2^32, least significant limb first, fed
  // five digits at a time (the first group takes what the length leaves).
  std::vector<std::uint32_t> limbs;
  limbs.reserve((text.size() - ones) * 733 / 4000 + 2);
  for (std::size_t i = ones; i < text.size();)
  {
    const std::size_t rest = text.size() - i;
    const std::size_t take = i == ones && rest % 5 != 0 ? rest % 5 : 5;
    std::uint64_t carry = 0;
    std::uint64_t scale = 1;
    for (std::size_t k = 0; k < take; ++k)
    {
      const int digit = digits[static_cast<unsigned char>(text[i + k])];
      if (digit < 0)
        return std::nullopt;
      carry = carry * 58 + static_cast<unsigned>(digit);
      scale *= 58;
    }
    i += take;
    for (auto& limb : limbs)
    {
      const std::uint64_t t = limb * scale + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    while (carry > 0)
    {
      limbs.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
  }

  std::vector<std::uint8_t> out(ones, 0);
  out.reserve(ones + 4 * limbs.size());
  bool leading = true;
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it)
    for (int k = 3; k >= 0; --k)
    {
      const auto b = static_cast<std::uint8_t>(*it >> (8 * k));
      if (leading && b == 0)
        continue;
      leading = false;
      out.push_back(b);
    }
  return out;
}

} // namespace hub::walletauth
