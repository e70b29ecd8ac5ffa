#pragma once
// TLS set-up for the listener: the server context with ALPN (h2, then
// http/1.1). Internal to hub::http.

#include "common/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace hub::http::detail {

/// Reads the PEM certificate chain (leaf first) and private key once and
/// builds a TLS 1.2+ server context offering h2 and http/1.1. Errors read
/// like "open /x/cert.pem: no such file or directory" or
/// "tls: private key does not match public key". Main thread, before serving.
common::Result<std::unique_ptr<boost::asio::ssl::context>> loadTls(const std::string& certFile,
                                                                   const std::string& keyFile);

/// Whether the handshake on `ssl` settled on HTTP/2.
bool negotiatedH2(const void* ssl);

/// What the first bytes of a TLS client say. TURN clients offer no ALPN,
/// so their first bytes tell them from HTTP: a STUN message has the top two
/// bits of its first byte clear (no HTTP method starts so) and the magic
/// cookie 0x2112A442 at bytes 4-7.
enum class FirstBytes
{
  NeedMore,
  Stun,
  Other,
};
FirstBytes classifyFirstBytes(std::string_view bytes) noexcept;

} // namespace hub::http::detail
