#pragma once
// The one listener for HTTP and WebSocket, plain or TLS.

#include "common/error.hpp"
#include "http/router.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace hub::http {

struct ServerOptions
{
  std::string addr;    // host:port; empty host = all interfaces; "" = :80 (:443 with TLS)
  bool tls = false;    // both files given
  std::string tlsCert; // PEM, leaf first
  std::string tlsKey;  // PEM
  std::chrono::seconds headerTimeout{60}; // whole request header must arrive in this
  std::chrono::seconds idleTimeout{120};  // idle keep-alive connections are closed after this
  unsigned threads = 0;                   // 0: one per core
};

/// Opens the address, then (with TLS) reads the two files once, then serves
/// until accepting fails for good. Returns only with an error, whose text the
/// caller logs as the fatal line.
common::Status serve(const ServerOptions& options, std::shared_ptr<const Router> router);

} // namespace hub::http
