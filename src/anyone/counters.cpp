#include "anyone/counters.hpp"

namespace hub::anyone {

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
  out.add("hub_anyone_lookups_total", "Anyone status requests.", metrics::Kind::Counter)
      .sample(metrics::num(c.lookups.value()));
  out.add("hub_anyone_cache_hits_total", "Anyone status requests answered from the cache.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.cacheHits.value()));
  out.add("hub_anyone_failures_total", "Anyone REST API calls that failed.", metrics::Kind::Counter)
      .sample(metrics::num(c.failures.value()));
}

} // namespace hub::anyone
