#pragma once
// The embedded TURN/STUN relay: STUN Binding, TURN allocations over UDP and TCP.

#include "common/error.hpp"
#include "turn/policy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::turn {

using Key = std::array<std::uint8_t, 16>;

/// The long-term key: MD5(username ":" realm ":" password), no string preparation.
Key longTermKey(std::string_view username, std::string_view realm, std::string_view password);

/// Sets (IP_PMTUDISC_DO) or clears (IP_PMTUDISC_DONT) the DF bit on what an
/// IPv4 UDP socket sends. False when the system refuses.
bool setDontFragment(int fd, bool on) noexcept;

/// Gives the key for a request's USERNAME and REALM, or nullopt to refuse.
/// Called from the relay's threads, possibly concurrently.
using AuthCallback = std::function<std::optional<Key>(std::string_view username, std::string_view realm,
                                                      const boost::asio::ip::address& client)>;

struct RelayAddress
{
  boost::asio::ip::address relay; // announced to clients (the public IP)
  boost::asio::ip::address bind;  // where relayed sockets are opened
};

/// The relay's policy knobs. The defaults are what the hub runs with; tests
/// shrink them to reach expiry and quota edges quickly.
struct Options
{
  std::chrono::milliseconds defaultLifetime = std::chrono::minutes(10);
  std::chrono::milliseconds maxLifetime = std::chrono::hours(1);
  std::chrono::milliseconds permissionLifetime = std::chrono::minutes(5);
  std::chrono::milliseconds channelLifetime = std::chrono::minutes(10);
  /// How long an expired channel's number and peer stay unusable for any
  /// other binding.
  std::chrono::milliseconds channelCooldown = std::chrono::minutes(5);
  std::size_t perUserQuota = 100;
  std::size_t totalQuota = 10000;
  /// Peer ranges opened on top of the default policy.
  std::vector<Prefix> allowPeers;
  /// A TCP connection that holds no allocation is closed after this long.
  std::chrono::milliseconds tcpIdle = std::chrono::seconds(30);
  /// A TCP connection that stays inside one frame this long is closed.
  std::chrono::milliseconds tcpPartialFrame = std::chrono::seconds(10);
  /// TCP connections one source address may hold at once.
  std::size_t tcpPerSource = 256;
  /// How often expired allocations are swept; packets check expiry themselves.
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(1);
  /// Descriptors the relay's TCP connections and relayed sockets may hold
  /// together. 0: the soft RLIMIT_NOFILE less a quarter (at least 32) kept
  /// for the rest of the process, so a flood at the relay cannot take the
  /// descriptors the HTTP side needs to answer.
  std::size_t maxDescriptors = 0;
  /// How long the TCP accept loop waits after running out of descriptors or memory.
  std::chrono::milliseconds acceptBackoff = std::chrono::milliseconds(200);
  std::chrono::seconds nonceLifetime = std::chrono::hours(1);
  /// Wall clock for nonces; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  unsigned threads = 2;
};

/// A client's connection to the hub's HTTPS listener, handshake done.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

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
