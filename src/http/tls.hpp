#pragma once
// TLS set-up for the listener: the server context with ALPN (h2, then
// http/1.1). Internal to hub::http.

#include "common/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace hub::http::detail {

/// Reads the PEM certificate chain (leaf first) and private key once and
/// builds a TLS 1.2+ server context offering h2 and http/1.1. Errors read
/// like "open /x/cert.pem: no such file or directory" or
/// "tls: private key does not match public key". Main thread, before serving.
common::Result<std::unique_ptr<boost::asio::ssl::context>> loadTls(const std::string& certFile,
                                                                   const std::string& keyFile);

/// Whether the handshake on `ssl` settled on HTTP/2.
bool negotiatedH2(const void* ssl);

} // namespace hub::http::detail
