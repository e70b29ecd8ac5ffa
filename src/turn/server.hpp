#pragma once
// The embedded TURN/STUN relay: STUN Binding, TURN allocations over UDP and TCP.

#include "common/error.hpp"
#include "turn/options.hpp"
#include "turn/tls_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace hub::turn {

/// Sets (IP_PMTUDISC_DO) or clears (IP_PMTUDISC_DONT) the DF bit on what an
/// IPv4 UDP socket sends. False when the system refuses.
bool setDontFragment(int fd, bool on) noexcept;

class Server;

/// Takes the two open sockets (both on `ioc`) and serves them on threads of
/// its own, which run `ioc`. Errors, when the settings are unusable: "relay:
/// no io_context", "relay: udp socket is not open", "relay: tcp listener is
/// not open", "relay: no authentication callback", "relay: relay address
/// {address} is not a usable IPv4 address", "relay: bind address {address}
/// is not IPv4", "relay: udp socket: {cause}".
common::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<boost::asio::io_context> ioc,
                                                  boost::asio::ip::udp::socket udp,
                                                  boost::asio::ip::tcp::acceptor tcp, RelayAddress address,
                                                  std::string realm, AuthCallback auth, Options options = {});

class Server
{
public:
  /// Closes both sockets and every allocation, stops the threads. Error when
  /// a socket fails to close. Safe to call twice; not from the relay's own
  /// threads (it joins them).
  common::Status Close();

  ~Server();

  /// TURN over TLS: a connection to the hub's HTTPS listener whose first
  /// bytes, `early` (already read out of the stream), begin a STUN message.
  /// From here it is served like a TCP client of the relay, with the same
  /// limits (a refused one is closed), on the strand it already runs on,
  /// which must be a strand of an io_context that keeps running. Any thread.
  void AdoptTls(TlsStream stream, std::string early);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Impl;

private:
  friend common::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<boost::asio::io_context> ioc,
                                                           boost::asio::ip::udp::socket udp,
                                                           boost::asio::ip::tcp::acceptor tcp,
                                                           RelayAddress address, std::string realm,
                                                           AuthCallback auth, Options options);

  explicit Server(std::shared_ptr<Impl> impl);
  // Shared with the TLS clients, which run on the HTTPS side's threads.
  std::shared_ptr<Impl> impl_;
};

} // namespace hub::turn
