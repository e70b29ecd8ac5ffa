#include "http/counters.hpp"

namespace hub::http {

Counters& counters() noexcept
{
  // Built during static initialisation, before any thread counts, and never
  // destroyed: threads that outlive main() may still count.
  static Counters* c = new Counters;
  return *c;
}

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  auto accepted =
      out.add("hub_connections_accepted_total",
              "Connections accepted, by protocol (a WebSocket is counted again when it upgrades).",
              metrics::Kind::Counter);
  auto open = out.add("hub_connections_open", "Connections open now, by protocol.", metrics::Kind::Gauge);
  for (std::size_t i = 0; i < protocolNames.size(); ++i)
  {
    accepted.sample(metrics::num(c.accepted[i].value()), {{"protocol", std::string(protocolNames[i])}});
    open.sample(metrics::num(c.open[i].value()), {{"protocol", std::string(protocolNames[i])}});
  }
  out.add("hub_tls_handshake_failures_total", "TLS handshakes that failed or timed out.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.tlsHandshakeFailures.value()));
  auto refusals = out.add("hub_ws_handshake_refusals_total", "WebSocket handshakes refused, by HTTP status.",
                          metrics::Kind::Counter);
  metrics::byCode(refusals, handshakeStatuses, c.handshakeRefusals, "status");
}

} // namespace hub::http
