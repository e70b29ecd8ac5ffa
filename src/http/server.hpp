#pragma once
// The one listener for HTTP and WebSocket, plain or TLS.

#include "common/error.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hub::http {

struct ServerOptions
{
  std::string addr;                       // host:port; empty host = all interfaces; "" = :80 (:443 with TLS)
  bool tls = false;                       // both files given
  std::string tlsCert;                    // PEM, leaf first
  std::string tlsKey;                     // PEM
  std::chrono::seconds headerTimeout{60}; // whole request header must arrive in this
  std::chrono::seconds idleTimeout{120};  // idle keep-alive connections are closed after this
  // A request body must arrive within bodyTimeout, extended by one second
  // for every bodyMinRate bytes received: after the first bodyTimeout the
  // client must keep up that average rate.
  std::chrono::seconds bodyTimeout{60};
  std::uint64_t bodyMinRate = 64 * 1024;
  std::chrono::seconds writeTimeout{60}; // a reply that makes no progress for this long closes the connection
  unsigned threads = 0;                  // 0: one per core
  std::size_t maxConnections = 0;        // 0: connectionCap() of the descriptor limit
  bool counted = true;                   // in the hub's connection metrics (not the metrics listener's own)
  // TURN over TLS: takes a TLS connection (not h2) whose first bytes, read
  // out of it and passed along, begin a STUN message. Empty: all is HTTP.
  std::function<void(TlsStream stream, std::string early)> turnOverTls;
  // Request header bytes held at once for requests not yet answered, over
  // every connection and both protocols (HTTP/2 counted decoded). The first
  // headerAllowance bytes of each connection are not counted, so a small
  // request always gets through; past the budget a bigger one is answered 431.
  std::uint64_t headerBudget = 16u << 20;
  // Runs once in open(), after binding and before the TLS files are read,
  // with the bound port (0 when binding failed): start-up writes its last
  // lines from here, so that an address with port 0 is logged with the port
  // it got and the lines still come before a failure's own.
  std::function<void(unsigned short)> bound;
};

/// How many connections the server holds at once: `maxConnections` when
/// set, else the soft descriptor limit less a reserve (a quarter of it,
/// between 32 and 1024) kept for the relay, upstream calls and files. At
/// the cap the server stops accepting until a connection ends; the kernel's
/// backlog holds the waiting clients.
std::size_t connectionCap(const ServerOptions& options);

/// The listener, on an io_context the caller runs: the app runs it on its
/// serving threads, tests on 127.0.0.1:0 to learn the port.
///
/// Each accepted connection runs on its own strand. HTTP/1.1 connections are
/// persistent; a connection is closed when its first request header (and TLS
/// handshake) has not arrived within headerTimeout of the accept, when a later
/// request header has not arrived within headerTimeout of its first byte, and
/// when it sits idle between requests for idleTimeout. A route that takes the
/// connection over has no timer left on it.
class Server
{
public:
  Server(asio::io_context& ioc, ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens and binds the listening socket, then, with TLS, reads the
  /// certificate and key. Errors read like "listen tcp :80: bind: permission
  /// denied" or "open /x/cert.pem: no such file or directory". Call once.
  common::Status open();

  /// The bound address (after open()).
  asio::ip::tcp::endpoint localEndpoint() const;

  /// Starts accepting. `done` runs once, on an io_context thread, with the
  /// error that ended accepting for good (close() included).
  void start(std::function<void(common::Error)> done);

  /// Stops accepting; connections already open keep running. Any thread.
  void close();

  /// Reads the certificate and key files again: connections that start
  /// from now on get the new pair, open ones keep theirs. A pair that does
  /// not load leaves the one in use in place and is returned as the error.
  /// Logs one line either way. With TLS, start() runs this on SIGHUP. Any
  /// thread.
  common::Status reloadTls();

  struct State; // shared with the connections, which may outlive the Server

private:
  std::shared_ptr<State> state_;
};

} // namespace hub::http
