/*
 * Turns the relay's process-wide counters into metric families, one call of writeCounters per
 * exposition. The transport and direction arrays are indexed by the numeric values of
 * TurnTransport and Direction, so the name arrays that supply the labels must keep the order of
 * those enums. No lock is held here across the samples, so families written by one call can be a
 * few events apart.
 */
#include "turn/counters.hpp"

namespace hub::turn {

// Built at start-up, so that a count past maxThreadCounters aborts at once.
[[maybe_unused]] static const Counters& built = counters();

void writeCounters(metrics::Families& out)
{
  // A reference to the live counters, not a snapshot: relay threads may go on adding while the
  // lines below read.
  const Counters& c = counters();
  out.single("hub_turn_allocations", "Live TURN allocations.", metrics::Kind::Gauge, c.allocations);
  out.single("hub_turn_allocations_created_total", "TURN allocations made.", metrics::Kind::Counter,
             c.allocationsCreated);
  auto refused = out.add("hub_turn_allocate_refusals_total",
                         "Allocate requests answered with an error, by STUN error code (401 is also the "
                         "challenge every client gets first).",
                         metrics::Kind::Counter);
  // allocateRefused has one slot more than turnCodes, 13 for 12 codes; the extra one holds
  // "other".
  metrics::byCode(refused, turnCodes, c.allocateRefused, "code");
  out.single("hub_turn_permissions_total", "TURN permissions installed.", metrics::Kind::Counter,
             c.permissions);
  out.single("hub_turn_channel_binds_total", "TURN channels bound.", metrics::Kind::Counter, c.channelBinds);
  out.single("hub_turn_peers_denied_total", "Permissions and channels refused by the peer policy.",
             metrics::Kind::Counter, c.peersDenied);
  out.single("hub_turn_binding_requests_total", "STUN Binding requests answered.", metrics::Kind::Counter,
             c.bindingRequests);
  // TLS clients turned away in adoptTls count here too. A refused connection never reaches
  // start(), so it is missing from hub_turn_connections_total.
  out.single("hub_turn_tcp_refused_total",
             "TURN TCP connections refused (per-address cap or descriptor budget).", metrics::Kind::Counter,
             c.tcpRefused);
  auto conns = out.add("hub_turn_connections_total", "TURN stream connections taken, by transport.",
                       metrics::Kind::Counter);
  auto open =
      out.add("hub_turn_connections", "Open TURN stream connections, by transport.", metrics::Kind::Gauge);
  // Starts at 1 to skip "udp", which has no connections to count; 1 is "tcp" and 2 is "tls".
  for (std::size_t ti = 1; ti < transportNames.size(); ++ti)
  {
    conns.sample(metrics::num(c.connectionsAccepted[ti].value()),
                 {{"transport", std::string(transportNames[ti])}});
    open.sample(metrics::num(c.connectionsOpen[ti].value()),
                {{"transport", std::string(transportNames[ti])}});
  }
  auto by = out.add("hub_turn_transport_allocations", "Live TURN allocations, by the client's transport.",
                    metrics::Kind::Gauge);
  // Starts at 0, since UDP clients hold allocations as well.
  for (std::size_t ti = 0; ti < transportNames.size(); ++ti)
    by.sample(metrics::num(c.allocationsBy[ti].value()), {{"transport", std::string(transportNames[ti])}});
  auto packets = out.add("hub_turn_relayed_packets_total",
                         "Packets relayed, by the client's transport and direction.", metrics::Kind::Counter);
  auto bytes =
      out.add("hub_turn_relayed_bytes_total",
              "Payload bytes relayed, by the client's transport and direction.", metrics::Kind::Counter);
  for (std::size_t ti = 0; ti < transportNames.size(); ++ti)
    for (std::size_t di = 0; di < 2; ++di)
    {
      // Both families get the same labels, so bytes can be divided by packets series by series.
      // For example, ti = 0 and di = 1 is "udp", "to_client".
      metrics::Labels labels{{"direction", std::string(directionNames[di])},
                             {"transport", std::string(transportNames[ti])}};
      packets.sample(metrics::num(c.packets[ti][di].value()), labels);
      bytes.sample(metrics::num(c.bytes[ti][di].value()), labels);
    }
}

} // namespace hub::turn
