#pragma once
// What the relay is configured with and what its callers hand it: the
// long-term key, the callback that finds one, its addresses and its limits.
// Apart from the socket server, so the protocol core, the codec and the ICE
// provider can name them without pulling in the relay's sockets.

#include "common/crypto.hpp"
#include "turn/policy.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace hub::turn {

using Key = std::array<std::uint8_t, 16>;

/// The long-term key: MD5(username ":" realm ":" password), no string preparation.
Key longTermKey(std::string_view username, std::string_view realm, std::string_view password);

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
  /// Where reservation tokens come from; null means the system's secure
  /// source. Tests pass one that fails.
  common::RandomSource random = nullptr;
  unsigned threads = 2;
};

} // namespace hub::turn
