/*
 * Prepares TLS for the listener and helps it tell what a client speaks. loadTls turns two PEM
 * files into a server context and installs selectAlpn, which OpenSSL calls during each handshake
 * that offers protocols; negotiatedH2 reads the outcome afterwards. classifyFirstBytes needs no
 * TLS state and judges only the bytes it is given.
 */
#include "http/tls.hpp"

#include "http/connection.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace hub::http::detail {

namespace {

namespace ssl = asio::ssl;
using common::Error;

common::Result<std::string> readWholeFile(const std::string& path)
{
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error::wrap(fmt::format("open {}", path), common::errnoText(errno));
  std::string data;
  char buf[16384];
  for (;;)
  {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::wrap(fmt::format("read {}", path), common::errnoText(err));
    }
    if (n == 0)
      break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return common::Result<std::string>(boost::system::in_place_value, std::move(data));
}

// Reports the newest entry of this thread's error queue and empties the queue, so old errors are
// not taken for the result of a later call.
std::string opensslReason()
{
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0)
    return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "unknown error";
}

// ALPN protocols in preference order, in wire form (length-prefixed).
constexpr unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*)
{
  unsigned char* selected = nullptr;
  // Our list goes first, so our order wins: a client offering http/1.1 before h2 still gets h2.
  // Without a common protocol OpenSSL fills `selected` all the same, so it is used only after this
  // check.
  if (SSL_select_next_proto(&selected, outlen, alpn, sizeof alpn, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// An encrypted key would otherwise make OpenSSL ask for a passphrase on the terminal.
int noPassword(char*, int, int, void*)
{
  return 0;
}

} // namespace

// Both files are read before anything is parsed, so an unreadable key is reported ahead of a
// malformed certificate.
common::Result<std::unique_ptr<ssl::context>> loadTls(const std::string& certFile, const std::string& keyFile)
{
  auto cert = readWholeFile(certFile);
  if (!cert)
    return cert.error();
  auto key = readWholeFile(keyFile);
  if (!key)
    return key.error();

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);

  boost::system::error_code ec;
  if (cert->find("-----BEGIN") == std::string::npos)
    return Error("tls: failed to find any PEM data in certificate input");
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec)
    return Error::wrap("tls: failed to parse certificate", ec);
  if (key->find("-----BEGIN") == std::string::npos)
    return Error("tls: failed to find any PEM data in key input");
  // Parsed apart from installing it, so a key that does not fit the
  // certificate is told from one that cannot be read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr, &EVP_PKEY_free);
  if (!pkey)
    return Error::wrap("tls: failed to parse private key", opensslReason());
  // The certificate must already be installed, because the key is checked against it. The context
  // takes its own reference, so `pkey` still frees only ours.
  if (SSL_CTX_use_PrivateKey(ctx->native_handle(), pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx->native_handle()) != 1)
  {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &selectAlpn, nullptr);
  return ctx;
}

FirstBytes classifyFirstBytes(std::string_view bytes) noexcept
{
  constexpr unsigned char cookie[] = {0x21, 0x12, 0xA4, 0x42};
  if (bytes.empty())
    return FirstBytes::NeedMore;
  // HTTP methods start with a letter, and letters have 0x40 set: 'G' is 0x47, so a single byte is
  // enough to answer Other.
  if ((static_cast<unsigned char>(bytes[0]) & 0xC0) != 0)
    return FirstBytes::Other;
  // Compares as much of the cookie as has arrived. Six bytes ending in 0x21 0x12 still give
  // NeedMore, while a wrong fifth byte gives Other at once.
  for (std::size_t i = 0; i < 4 && 4 + i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[4 + i]) != cookie[i])
      return FirstBytes::Other;
  return bytes.size() < 8 ? FirstBytes::NeedMore : FirstBytes::Stun;
}

bool negotiatedH2(const void* sslHandle)
{
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(sslHandle), &proto, &protoLen);
  // Without ALPN the length is 0, so memcmp is not reached. The name has no terminating NUL, hence
  // the comparison by length.
  return protoLen == 2 && std::memcmp(proto, "h2", 2) == 0;
}

} // namespace hub::http::detail
