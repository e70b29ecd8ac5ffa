#pragma once
// What /anyone/status counts: lookups, cache hits, failed API calls.

#include "metrics/families.hpp"

namespace hub::anyone {

struct Counters
{
  metrics::Counter lookups;
  metrics::Counter cacheHits;
  metrics::Counter failures;
};

/// counters(): the process's counters of this kind. Any thread.
inline constexpr metrics::ProcessWide<Counters> counters{};

/// Their families, for the exposition the app puts together.
void writeCounters(metrics::Families& out);

} // namespace hub::anyone
