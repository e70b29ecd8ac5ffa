#include "walletauth/walletauth.hpp"

#include "common/crypto.hpp"

#include <sodium.h>

namespace hub::walletauth {

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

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

std::string Base58Encode(std::span<const std::uint8_t> bytes)
{
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;

  // Base-58 digits of the rest, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> b58;
  b58.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i)
  {
    unsigned carry = bytes[i];
    for (auto& d : b58)
    {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0)
    {
      b58.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + b58.size());
  for (auto it = b58.rbegin(); it != b58.rend(); ++it)
    out.push_back(alphabet[*it]);
  return out;
}

std::optional<std::vector<std::uint8_t>> Base58Decode(std::string_view text)
{
  if (text.empty())
    return std::nullopt;

  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1')
    ++ones;

  // Base-256 digits of the rest, least significant first.
  std::vector<std::uint8_t> b256;
  b256.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i)
  {
    int digit = digits[static_cast<unsigned char>(text[i])];
    if (digit < 0)
      return std::nullopt;
    auto carry = static_cast<unsigned>(digit);
    for (auto& b : b256)
    {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0)
    {
      b256.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }

  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), b256.rbegin(), b256.rend());
  return out;
}

} // namespace hub::walletauth
