/*
 * Exposes the process-wide lookup, cache-hit and failure counters as metric families; StatusClient
 * does the counting, and a client with nothing configured adds to none of them.
 */
#include "anyone/counters.hpp"

namespace hub::anyone {

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  out.single("hub_anyone_lookups_total", "Anyone status requests.", metrics::Kind::Counter, c.lookups);
  out.single("hub_anyone_cache_hits_total", "Anyone status requests answered from the cache.",
             metrics::Kind::Counter, c.cacheHits);
  out.single("hub_anyone_failures_total", "Anyone REST API calls that failed.", metrics::Kind::Counter,
             c.failures);
}

} // namespace hub::anyone
