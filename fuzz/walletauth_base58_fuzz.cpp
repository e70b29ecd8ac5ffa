// Base58 as it arrives from clients (wallets and signatures): decoding must
// never crash, and whatever decodes must encode back to the very same text;
// any bytes must survive an encode/decode round trip; Verify must only ever
// answer with its two texts.
#include "walletauth/walletauth.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using namespace hub::walletauth;
  // Decoding is quadratic; longer inputs say nothing new.
  if (size > 4096)
    return 0;
  std::string_view text = hub::fuzz::inputText(data, size);

  if (auto bytes = Base58Decode(text))
    check(Base58Encode(*bytes) == text);

  auto encoded = Base58Encode(std::span(data, size));
  auto back = Base58Decode(encoded);
  check(size == 0 ? !back : back && *back == std::vector<std::uint8_t>(data, data + size));

  // The input split in two: a wallet and a signature over a fixed nonce.
  std::string_view wallet = text.substr(0, text.size() / 2);
  std::string_view signature = text.substr(text.size() / 2);
  const Nonce nonce{};
  auto verdict = Verify(wallet, nonce, signature);
  check(verdict.has_value() || verdict.error().is(ErrInvalidWallet()) ||
        verdict.error().is(ErrBadSignature()));
  return 0;
}
