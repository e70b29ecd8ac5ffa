#include "common/crypto.hpp"

#include "common/logger.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace hub::common {

std::array<std::uint8_t, 20> hmacSha1(std::span<const std::uint8_t> key,
                                      std::initializer_list<std::span<const std::uint8_t>> parts) noexcept
{
  std::array<std::uint8_t, 20> out{};
  // Fetching resolves the algorithm by name through the provider tables;
  // doing it once keeps that lookup off the per-packet path.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr)
    return out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr)
    return out;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (auto part : parts)
    ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t n = 0;
  if (ok)
    EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

bool tryRandomBytes(std::span<std::uint8_t> out, RandomSource source) noexcept
{
  if (source == nullptr)
    source = &RAND_bytes;
  for (std::size_t done = 0; done < out.size();)
  {
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (source(out.data() + done, static_cast<int>(n)) != 1)
    {
      // The error queue is per thread and would otherwise be blamed on the
      // next OpenSSL call this thread makes.
      ERR_clear_error();
      std::memset(out.data(), 0, out.size());
      return false;
    }
    done += n;
  }
  return true;
}

void randomBytes(std::span<std::uint8_t> out, RandomSource source) noexcept
{
  if (!tryRandomBytes(out, source))
    fatalLine("common: secure random source failed");
}

} // namespace hub::common
