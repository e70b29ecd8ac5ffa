#pragma once
// The ICE server list handed to clients and the TURN credentials in it.

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "turn/options.hpp"
#include "turn/tls_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::turn {
class Server;
} // namespace hub::turn
namespace boost::asio {
class io_context;
}

namespace hub::ice {

struct Server
{
  std::vector<std::string> URLs;
  std::string Username;   // omitted from JSON when empty
  std::string Credential; // omitted from JSON when empty
};

/// {"urls":[...][,"username":...][,"credential":...]}
void writeJson(common::JsonWriter& w, const Server& s);

struct Config
{
  std::vector<std::string> STUN;
  std::vector<Server> External;
  bool TURNEnabled = false;
  std::string PublicIP;
  std::int64_t Port = 0;
  /// With Port 0: the relay binds a port the kernel picks, free for both UDP
  /// and TCP, instead of the default, and Port becomes that port.
  bool AnyPort = false;
  std::string ListenAddr;
  std::string Realm;
  std::string Secret;
  std::chrono::nanoseconds TTL{0};
  /// Relay limits; 0 takes the relay's default (100, 10000, 256).
  std::int64_t UserQuota = 0;
  std::int64_t TotalQuota = 0;
  std::int64_t TCPPerIP = 0;
  /// CIDR ranges the relay may reach on top of its default peer policy.
  std::vector<std::string> AllowPeers;
  /// TURN over TLS on the hub's HTTPS port: the name in its certificate and
  /// the port clients see. With a name, the relay's entry gets a third URL,
  /// "turns:{TLSHost}:{TLSPort}?transport=tcp".
  std::string TLSHost;
  std::int64_t TLSPort = 0;
  /// The context the embedded relay's sockets live on and its own threads
  /// run; the app makes it. Required with TURNEnabled.
  std::shared_ptr<boost::asio::io_context> RelayContext;
};

class Provider
{
public:
  /// The wall clock; tests pass a fixed one.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  bool Enabled() const noexcept;
  bool TURNEnabled() const noexcept;
  /// Fresh list (and fresh credentials) at every call. Any thread, no lock.
  std::vector<Server> Servers(std::string_view wallet) const;
  /// The embedded relay's peer policy in words, for the start-up log;
  /// empty when no relay runs.
  const std::string& RelayPolicy() const noexcept { return relayPolicy_; }
  /// Stops the embedded relay, if one runs.
  common::Status Close();
  /// Gives a TURN-over-TLS connection of the HTTPS listener to the embedded
  /// relay (turn::Server::AdoptTls); without a relay it is closed. Any thread.
  void AdoptTls(turn::TlsStream stream, std::string early) const;
  /// The port the turns: URL names when the configuration leaves it to the
  /// listener (TLSPort 0: an address with port 0), once that is bound.
  void SetBoundTLSPort(std::int64_t port) noexcept { boundTLSPort_.store(port, std::memory_order_relaxed); }

  const Config& config() const noexcept;

  /// A TURN username and password: "<expiry>[:<wallet>]" with expiry = now +
  /// TTL in whole Unix seconds, and passwordFor(Secret, username). Any thread.
  std::pair<std::string, std::string> credentials(std::string_view wallet) const;

  /// The relay's check of a request's USERNAME: the text before the first ":"
  /// must be a signed decimal int64 not lower than the current Unix second.
  /// Gives the long-term key over `realm` as the request carries it, or
  /// nullopt to refuse. Any thread, no lock.
  std::optional<turn::Key> authenticate(std::string_view username, std::string_view realm) const;

  ~Provider();

private:
  friend common::Result<std::shared_ptr<Provider>> New(Config cfg, Clock now);

  Provider(Config cfg, Clock now);
  common::Status startTURN();
  static std::optional<turn::Key> authenticateWith(const std::string& secret, const Clock& now,
                                                   std::string_view username, std::string_view realm);

  Config cfg_;
  Clock now_;
  std::unique_ptr<turn::Server> server_;
  std::string relayPolicy_;
  std::atomic<std::int64_t> boundTLSPort_{0};
};

/// Applies the defaults; with TURNEnabled starts the embedded relay and
/// returns its error unchanged, with the texts in their quoted form
/// (common::quote):
///   "ice: embedded TURN requires a public IP (--turn-public-ip)",
///   "ice: embedded TURN requires a shared secret",
///   "ice: invalid --turn-public-ip {ip}" (not an IP address literal),
///   "ice: invalid --turn-public-ip {ip}: the embedded relay is IPv4 only"
///     (an IPv6 literal: the listeners are IPv4 and the URLs carry the
///     text without brackets),
///   "ice: invalid --turn-allow-peer {cidr}", "ice: --turn-user-quota must
///     be positive" (and -total-quota, -tcp-per-ip),
///   "ice: TURN udp listen {addr}: {cause}", "ice: TURN tcp listen {addr}: {cause}",
///   "ice: TURN server: {cause}".
/// Checks come before any socket opens; a failure closes what was opened.
common::Result<std::shared_ptr<Provider>> New(Config cfg);
/// The same with the wall clock replaced.
common::Result<std::shared_ptr<Provider>> New(Config cfg, Provider::Clock now);

// The free forms treat a null provider as one with nothing configured.
bool Enabled(const Provider* p) noexcept;
bool TURNEnabled(const Provider* p) noexcept;
std::vector<Server> Servers(const Provider* p, std::string_view wallet);

/// Standard Base64 of HMAC-SHA1(secret, username): 28 characters ending in "=".
std::string passwordFor(std::string_view secret, std::string_view username);

/// The repeatable "ice-server" option: raw texts in order.
class IceServerFlag
{
public:
  void Set(std::string text) { values_.push_back(std::move(text)); }
  std::string String() const;
  std::vector<Server> parsed() const;

private:
  std::vector<std::string> values_;
};

} // namespace hub::ice
