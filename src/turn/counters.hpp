#pragma once
// What the relay counts: allocations and their refusals, permissions,
// channels, stream connections, and packets and bytes relayed.

#include "metrics/families.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::turn {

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

struct Counters
{
  metrics::Gauge allocations;
  metrics::Counter allocationsCreated;
  std::array<metrics::Counter, turnCodes.size() + 1> allocateRefused; // + "other"
  metrics::Counter permissions;
  metrics::Counter channelBinds;
  metrics::Counter peersDenied;
  metrics::Counter bindingRequests;
  metrics::Counter tcpRefused;
  // Stream connections (the udp slot stays 0) and live allocations, by the
  // client's transport.
  std::array<metrics::Counter, transportNames.size()> connectionsAccepted;
  std::array<metrics::Gauge, transportNames.size()> connectionsOpen;
  std::array<metrics::Gauge, transportNames.size()> allocationsBy;
  // [transport][direction]
  std::array<std::array<metrics::ThreadCounter, 2>, transportNames.size()> packets;
  std::array<std::array<metrics::ThreadCounter, 2>, transportNames.size()> bytes;

  void relayed(TurnTransport t, Direction d, std::size_t n) noexcept
  {
    const auto ti = static_cast<std::size_t>(t);
    const auto di = static_cast<std::size_t>(d);
    packets[ti][di].add();
    bytes[ti][di].add(n);
  }
};

/// counters(): the process's counters of this kind. Any thread.
inline constexpr metrics::ProcessWide<Counters> counters{};

/// Their families, for the exposition the app puts together.
void writeCounters(metrics::Families& out);

} // namespace hub::turn
