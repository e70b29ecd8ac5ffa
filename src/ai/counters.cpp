#include "ai/counters.hpp"

namespace hub::ai {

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
  auto requests =
      out.add("hub_ai_requests_total", "/ai requests, by the status answered.", metrics::Kind::Counter);
  metrics::byCode(requests, aiStatuses, c.requests, "status");
  out.histogram("hub_ai_upstream_seconds", "Time of each Messages API call, retries counted separately.",
                c.upstreamSeconds);
  out.add("hub_ai_upstream_retries_total", "Messages API calls tried again.", metrics::Kind::Counter)
      .sample(metrics::num(c.upstreamRetries.value()));
}

} // namespace hub::ai
