#pragma once
// The counting primitives. They are always on and cost one uncontended
// memory operation, so hot paths count whether or not anyone scrapes them;
// turning them into an exposition is metrics/exposition's business.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hub::metrics {

/// A monotonic count for paths that run at most a few thousand times a
/// second (refusals, allocations, handshakes). One relaxed atomic. Any thread.
class Counter
{
public:
  void add(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> v_{0};
};

/// A level that goes up and down. One relaxed atomic. Any thread.
class Gauge
{
public:
  void add(std::int64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) noexcept { v_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::int64_t> v_{0};
};

/// How many ThreadCounters the process may define; each thread that counts
/// holds this many 8-byte slots.
inline constexpr std::size_t maxThreadCounters = 64;

/// A monotonic count for the per-packet and per-message paths. Each thread
/// adds to a slot of its own with a plain load and store (no locked
/// instruction, no cache line shared with another writer); value() sums the
/// slots of the living threads and what exited threads left behind.
///
/// Only objects of static storage duration may be ThreadCounters: each takes
/// one of maxThreadCounters indexes for good (the process aborts past that,
/// at start-up, when the definitions are wrong).
class ThreadCounter
{
public:
  ThreadCounter() noexcept;
  ThreadCounter(const ThreadCounter&) = delete;
  ThreadCounter& operator=(const ThreadCounter&) = delete;

  void add(std::uint64_t n = 1) noexcept;
  /// Takes a process-wide lock; for scrapes and tests, not hot paths.
  std::uint64_t value() const;

private:
  std::size_t index_;
};

/// Observations of a duration in fixed buckets. Relaxed atomics; any thread.
class Histogram
{
public:
  /// Upper bounds in seconds, ascending; the last bucket is +Inf.
  static constexpr std::array<double, 10> bucketBounds{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 40, 80};

  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot
  {
    std::array<std::uint64_t, bucketBounds.size()> cumulative{}; // observations <= bucketBounds[i]
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  /// The counts as of one moment per bucket; a concurrent observe may show in
  /// some and not others, never in a way that makes the cumulative counts fall.
  Snapshot snapshot() const noexcept;

private:
  std::array<std::atomic<std::uint64_t>, bucketBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

} // namespace hub::metrics
