/*
 * Turns the listener's process-wide counters into metric families. Each call reads the current
 * values and changes none of them.
 */
#include "http/counters.hpp"

namespace hub::http {

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  auto accepted =
      out.add("hub_connections_accepted_total",
              "Connections accepted, by protocol (a WebSocket is counted again when it upgrades).",
              metrics::Kind::Counter);
  auto open = out.add("hub_connections_open", "Connections open now, by protocol.", metrics::Kind::Gauge);
  // The index is the numeric value of Protocol, so protocolNames must keep the enum's order, or
  // samples would carry another protocol's label.
  for (std::size_t i = 0; i < protocolNames.size(); ++i)
  {
    accepted.sample(metrics::num(c.accepted[i].value()), {{"protocol", std::string(protocolNames[i])}});
    open.sample(metrics::num(c.open[i].value()), {{"protocol", std::string(protocolNames[i])}});
  }
  out.single("hub_tls_handshake_failures_total", "TLS handshakes that failed or timed out.",
             metrics::Kind::Counter, c.tlsHandshakeFailures);
  auto refusals = out.add("hub_ws_handshake_refusals_total", "WebSocket handshakes refused, by HTTP status.",
                          metrics::Kind::Counter);
  // handshakeRefusals has one slot more than handshakeStatuses, for refusals with a status outside
  // that list.
  metrics::byCode(refusals, handshakeStatuses, c.handshakeRefusals, "status");
}

} // namespace hub::http
