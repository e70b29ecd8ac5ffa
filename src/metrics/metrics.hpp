#pragma once
// Every count the hub keeps about itself, in one process-wide place. The
// subsystems add to these on their own paths; nothing here knows who they
// are. Labels are small fixed sets (protocols, message types, status codes),
// never a wallet, an identifier or a TURN username, so the exposition's
// size stays bounded whatever the traffic.

#include "metrics/counters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::metrics {

enum class Protocol : std::uint8_t
{
  Http1,
  H2,
  WebSocket,
};
inline constexpr std::array<std::string_view, 3> protocolNames{"http1", "h2", "websocket"};

/// Signaling message types as received; Unknown is a well-formed message of
/// a type the hub does not handle, Invalid one that did not decode.
enum class MessageType : std::uint8_t
{
  Register,
  Auth,
  List,
  Data,
  Signal,
  Group,
  Enroll,
  Unknown,
  Invalid,
};
inline constexpr std::array<std::string_view, 9> messageTypeNames{
    "register", "auth", "list", "data", "signal", "group", "enroll", "unknown", "invalid"};

/// What a client's relayed message was (a group counts once per target reached).
enum class RelayedType : std::uint8_t
{
  Data,
  Signal,
  Group,
};
inline constexpr std::array<std::string_view, 3> relayedTypeNames{"data", "signal", "group"};

/// How a wallet's register/auth exchange ended.
enum class AuthResult : std::uint8_t
{
  Ok,
  BadSignature,
  InvalidWallet,
  NoChallenge,   // auth before register
  NoWallet,      // register without a wallet
  RandomFailure, // no nonce could be drawn
};
inline constexpr std::array<std::string_view, 6> authResultNames{
    "ok", "bad_signature", "invalid_wallet", "no_challenge", "no_wallet", "random_failure"};

/// The HTTP statuses a WebSocket handshake is refused with.
inline constexpr std::array<unsigned, 4> handshakeStatuses{400, 401, 405, 500};

/// The error codes the relay answers an Allocate with; anything else is "other".
inline constexpr std::array<unsigned, 12> turnCodes{400, 401, 403, 420, 437, 438,
                                                    440, 441, 442, 443, 486, 508};

/// The client's transport; Tls is TURN over TLS on the hub's HTTPS port.
enum class TurnTransport : std::uint8_t
{
  Udp,
  Tcp,
  Tls,
};
enum class Direction : std::uint8_t
{
  ToPeer,
  ToClient,
};
inline constexpr std::array<std::string_view, 3> transportNames{"udp", "tcp", "tls"};
inline constexpr std::array<std::string_view, 2> directionNames{"to_peer", "to_client"};

/// The statuses /ai answers with; anything else is "other".
inline constexpr std::array<unsigned, 8> aiStatuses{200, 204, 400, 401, 405, 413, 502, 503};

/// The index of `value` in `table`, or table.size() (the "other" slot).
template <std::size_t N>
constexpr std::size_t slotOf(const std::array<unsigned, N>& table, unsigned value) noexcept
{
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == value)
      return i;
  return N;
}

struct Http
{
  std::array<Counter, protocolNames.size()> accepted;
  std::array<Gauge, protocolNames.size()> open;
  Counter tlsHandshakeFailures;
  std::array<Counter, handshakeStatuses.size() + 1> handshakeRefusals; // + "other"
};

struct Signaling
{
  std::array<ThreadCounter, messageTypeNames.size()> received;
  std::array<ThreadCounter, relayedTypeNames.size()> relayed;
  ThreadCounter peerOffline;
  ThreadCounter sendQueueDrops;
  std::array<Counter, authResultNames.size()> walletAuth;
  Counter meshEnrolled;
  Counter meshRefused;
};

struct Turn
{
  Gauge allocations;
  Counter allocationsCreated;
  std::array<Counter, turnCodes.size() + 1> allocateRefused; // + "other"
  Counter permissions;
  Counter channelBinds;
  Counter peersDenied;
  Counter bindingRequests;
  Counter tcpRefused;
  // Stream connections (the udp slot stays 0) and live allocations, by the
  // client's transport.
  std::array<Counter, transportNames.size()> connectionsAccepted;
  std::array<Gauge, transportNames.size()> connectionsOpen;
  std::array<Gauge, transportNames.size()> allocationsBy;
  // [transport][direction]
  std::array<std::array<ThreadCounter, 2>, transportNames.size()> packets;
  std::array<std::array<ThreadCounter, 2>, transportNames.size()> bytes;

  void relayed(TurnTransport t, Direction d, std::size_t n) noexcept
  {
    const auto ti = static_cast<std::size_t>(t);
    const auto di = static_cast<std::size_t>(d);
    packets[ti][di].add();
    bytes[ti][di].add(n);
  }
};

struct Ai
{
  std::array<Counter, aiStatuses.size() + 1> requests; // + "other"
  Histogram upstreamSeconds;
  Counter upstreamRetries;
};

struct Anyone
{
  Counter lookups;
  Counter cacheHits;
  Counter failures;
};

/// Only a hub started with --nats has these; a lone hub shows none of them.
struct Cluster
{
  Gauge enabled;     // 1 once the link to NATS has been made
  Gauge connected;   // 1 while the NATS connection is up
  Counter published; // messages sent to other hubs (presence, relays, heartbeats)
  Counter received;  // messages from other hubs
  Counter reconnects;
  Counter hubsDropped; // hubs given up for silence
};

struct Metrics
{
  Http http;
  Signaling signaling;
  Turn turn;
  Ai ai;
  Anyone anyone;
  Cluster cluster;
};

/// The process's counters.
Metrics& get() noexcept;

/// Keeps a connection counted as open under one protocol for its life;
/// moveTo() re-files it (an HTTP/1.1 connection that became a WebSocket).
class OpenConnection
{
public:
  explicit OpenConnection(Protocol p) noexcept : p_(p)
  {
    auto& h = get().http;
    h.accepted[index()].add();
    h.open[index()].add();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { get().http.open[index()].sub(); }

private:
  std::size_t index() const noexcept { return static_cast<std::size_t>(p_); }
  Protocol p_;
};

/// For the life of a WebSocket: counted as one, no longer as HTTP/1.1.
class UpgradedConnection
{
public:
  UpgradedConnection() noexcept
  {
    auto& h = get().http;
    h.open[static_cast<std::size_t>(Protocol::Http1)].sub();
    h.accepted[static_cast<std::size_t>(Protocol::WebSocket)].add();
    h.open[static_cast<std::size_t>(Protocol::WebSocket)].add();
  }
  UpgradedConnection(const UpgradedConnection&) = delete;
  UpgradedConnection& operator=(const UpgradedConnection&) = delete;
  ~UpgradedConnection()
  {
    auto& h = get().http;
    h.open[static_cast<std::size_t>(Protocol::WebSocket)].sub();
    h.open[static_cast<std::size_t>(Protocol::Http1)].add();
  }
};

} // namespace hub::metrics
