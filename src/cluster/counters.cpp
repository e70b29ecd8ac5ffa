/*
 * Turns the NATS link's counters into metric families, reading their values when called; until the
 * link has been made it adds nothing.
 */
#include "cluster/counters.hpp"

namespace hub::cluster {

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  // Nats::open raises enabled after connecting and onDisconnected lowers only connected, so an
  // outage reads as hub_cluster_connected 0, not as missing families.
  if (c.enabled.value() == 0)
    return;
  out.single("hub_cluster_connected", "1 while the connection to NATS is up.", metrics::Kind::Gauge,
             c.connected);
  out.add("hub_cluster_messages_total", "Messages exchanged with the other hubs over NATS.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.published.value()), {{"direction", "out"}})
      .sample(metrics::num(c.received.value()), {{"direction", "in"}});
  out.single("hub_cluster_reconnects_total", "Times the NATS connection came back after a loss.",
             metrics::Kind::Counter, c.reconnects);
  out.single("hub_cluster_hubs_dropped_total", "Other hubs dropped from the view after falling silent.",
             metrics::Kind::Counter, c.hubsDropped);
}

} // namespace hub::cluster
