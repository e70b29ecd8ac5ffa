#include "metrics/metrics.hpp"

namespace hub::metrics {

Metrics& get() noexcept
{
  // Built during static initialisation, before any thread counts, and never
  // destroyed: threads that outlive main() may still count.
  static Metrics* m = new Metrics;
  return *m;
}

namespace {
// Forces construction at start-up, so the ThreadCounters take their
// indexes in one go and a count past maxThreadCounters aborts at once.
[[maybe_unused]] const Metrics& built = get();
} // namespace

} // namespace hub::metrics
