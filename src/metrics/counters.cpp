#include "metrics/counters.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace hub::metrics {

namespace {

using Slots = std::array<std::atomic<std::uint64_t>, maxThreadCounters>;

// Every thread's slots, and the sums of the threads that have gone. Never
// destroyed: threads may still exit while static objects are torn down.
struct Threads
{
  std::mutex mu;
  std::vector<const Slots*> live;
  std::array<std::uint64_t, maxThreadCounters> retired{};
  std::atomic<std::size_t> nextIndex{0};
};

Threads& threads()
{
  static Threads* t = new Threads;
  return *t;
}

struct ThreadSlots
{
  Slots slots{};

  ThreadSlots()
  {
    auto& t = threads();
    std::lock_guard lock(t.mu);
    t.live.push_back(&slots);
  }
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;
  ~ThreadSlots()
  {
    auto& t = threads();
    std::lock_guard lock(t.mu);
    for (std::size_t i = 0; i < slots.size(); ++i)
      t.retired[i] += slots[i].load(std::memory_order_relaxed);
    std::erase(t.live, &slots);
  }
};

Slots& mySlots() noexcept
{
  thread_local ThreadSlots mine;
  return mine.slots;
}

} // namespace

ThreadCounter::ThreadCounter() noexcept : index_(threads().nextIndex.fetch_add(1))
{
  if (index_ >= maxThreadCounters)
  {
    std::fputs("metrics: more ThreadCounters than maxThreadCounters\n", stderr);
    std::abort();
  }
}

void ThreadCounter::add(std::uint64_t n) noexcept
{
  // Only this thread writes this slot, so a load and a store cannot lose an
  // addition; readers see the old or the new value, both of them true.
  auto& slot = mySlots()[index_];
  slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t ThreadCounter::value() const
{
  auto& t = threads();
  std::lock_guard lock(t.mu);
  std::uint64_t sum = t.retired[index_];
  for (const Slots* s : t.live)
    sum += (*s)[index_].load(std::memory_order_relaxed);
  return sum;
}

void Histogram::observe(std::chrono::nanoseconds d) noexcept
{
  const auto nanos = d.count() < 0 ? std::int64_t{0} : d.count();
  const double seconds = static_cast<double>(nanos) / 1e9;
  std::size_t i = 0;
  while (i < bucketBounds.size() && seconds > bucketBounds[i])
    ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const noexcept
{
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < bucketBounds.size(); ++i)
  {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running + buckets_[bucketBounds.size()].load(std::memory_order_relaxed);
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

} // namespace hub::metrics
