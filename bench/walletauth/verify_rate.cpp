// verify_rate: Ed25519 verifications per second on one thread, with OpenSSL
// (a key object built per verification, as the hub once did) and with
// libsodium (what the hub uses), over the same signature of a 32-byte
// challenge. Prints one JSON line:
//   {"scenario":"verifiers","ok":true,"openssl_s":...,"libsodium_s":...}
//
//   verify_rate [--seconds 1]
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

template <class F> double ratePerSecond(double seconds, F verify)
{
  std::uint64_t n = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until)
  {
    for (int i = 0; i < 64; ++i)
      if (!verify())
        return -1;
    n += 64;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
  double seconds = 1;
  if (argc == 3 && std::string_view(argv[1]) == "--seconds")
    seconds = std::atof(argv[2]);
  if (sodium_init() < 0)
    return 1;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 32> nonce{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(nonce.data(), nonce.size());
  crypto_sign_detached(sig.data(), nullptr, nonce.data(), nonce.size(), sk.data());

  double openssl = ratePerSecond(seconds, [&] {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), nonce.data(), nonce.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  });
  double sodium = ratePerSecond(seconds, [&] {
    return crypto_sign_verify_detached(sig.data(), nonce.data(), nonce.size(), pk.data()) == 0;
  });
  fmt::print("{{\"scenario\":\"verifiers\",\"ok\":{},\"openssl_s\":{:.0f},\"libsodium_s\":{:.0f}}}\n",
             openssl > 0 && sodium > 0, openssl, sodium);
  return openssl > 0 && sodium > 0 ? 0 : 1;
}
