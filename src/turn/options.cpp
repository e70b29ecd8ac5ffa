/*
 * Derives the long-term credential key by feeding the parts to one MD5 digest, so no joined copy
 * of the password is built.
 */
#include "turn/options.hpp"

#include <openssl/evp.h>

namespace hub::turn {

Key longTermKey(std::string_view username, std::string_view realm, std::string_view password)
{
  Key key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr)
    return key;
  unsigned int n = 0;
  if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1)
  {
    EVP_DigestUpdate(ctx, username.data(), username.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, realm.data(), realm.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    // An MD5 digest is 16 bytes, which fills Key exactly.
    EVP_DigestFinal_ex(ctx, key.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return key;
}

} // namespace hub::turn
