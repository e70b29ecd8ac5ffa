#include "cluster/counters.hpp"

namespace hub::cluster {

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
  if (c.enabled.value() == 0)
    return;
  out.add("hub_cluster_connected", "1 while the connection to NATS is up.", metrics::Kind::Gauge)
      .sample(metrics::num(c.connected.value()));
  out.add("hub_cluster_messages_total", "Messages exchanged with the other hubs over NATS.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.published.value()), {{"direction", "out"}})
      .sample(metrics::num(c.received.value()), {{"direction", "in"}});
  out.add("hub_cluster_reconnects_total", "Times the NATS connection came back after a loss.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.reconnects.value()));
  out.add("hub_cluster_hubs_dropped_total", "Other hubs dropped from the view after falling silent.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.hubsDropped.value()));
}

} // namespace hub::cluster
