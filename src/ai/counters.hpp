#pragma once
// What /ai counts: requests by the status answered, and the upstream calls.

#include "metrics/families.hpp"

#include <array>
#include <cstddef>

namespace hub::ai {

/// The statuses /ai answers with; anything else is "other".
inline constexpr std::array<unsigned, 8> aiStatuses{200, 204, 400, 401, 405, 413, 502, 503};

struct Counters
{
  std::array<metrics::Counter, aiStatuses.size() + 1> requests; // + "other"
  metrics::Histogram upstreamSeconds;
  metrics::Counter upstreamRetries;
};

/// counters(): the process's counters of this kind. Any thread.
inline constexpr metrics::ProcessWide<Counters> counters{};

/// Their families, for the exposition the app puts together.
void writeCounters(metrics::Families& out);

} // namespace hub::ai
