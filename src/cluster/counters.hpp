#pragma once
// What the link to the other hubs counts.

#include "metrics/families.hpp"

namespace hub::cluster {

/// Only a hub started with --nats has these; a lone hub shows none of them.
struct Counters
{
  metrics::Gauge enabled;     // 1 once the link to NATS has been made
  metrics::Gauge connected;   // 1 while the NATS connection is up
  metrics::Counter published; // messages sent to other hubs (presence, relays, heartbeats)
  metrics::Counter received;  // messages from other hubs
  metrics::Counter reconnects;
  metrics::Counter hubsDropped; // hubs given up for silence
};

/// counters(): the process's counters of this kind. Any thread.
inline constexpr metrics::ProcessWide<Counters> counters{};

/// Their families, for the exposition the app puts together.
void writeCounters(metrics::Families& out);

} // namespace hub::cluster
