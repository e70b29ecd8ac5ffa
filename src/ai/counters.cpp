/*
 * Reports the process-wide /ai counters as three metric families: requests split by answered
 * status, a histogram of upstream call times, and upstream retries. It only reads the counters
 * that the route updates.
 */
#include "ai/counters.hpp"

namespace hub::ai {

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  auto requests =
      out.add("hub_ai_requests_total", "/ai requests, by the status answered.", metrics::Kind::Counter);
  metrics::byCode(requests, aiStatuses, c.requests, "status");
  out.histogram("hub_ai_upstream_seconds", "Time of each Messages API call, retries counted separately.",
                c.upstreamSeconds);
  out.single("hub_ai_upstream_retries_total", "Messages API calls tried again.", metrics::Kind::Counter,
             c.upstreamRetries);
}

} // namespace hub::ai
