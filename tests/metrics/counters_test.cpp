#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hub::metrics::Histogram;
using hub::metrics::ThreadCounter;

// Static, as ThreadCounters must be.
ThreadCounter gShared;
ThreadCounter gOther;

TEST(ThreadCounter, SumsLiveAndExitedThreadsWithoutLosingAnAddition)
{
  const auto before = gShared.value();
  const auto otherBefore = gOther.value();
  constexpr int threadCount = 4;
  constexpr std::uint64_t perThread = 100'000;
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threadCount; ++t)
      pool.emplace_back([] {
        for (std::uint64_t i = 0; i < perThread; ++i)
          gShared.add();
      });
    for (auto& t : pool)
      t.join();
  }
  // Every thread has exited: its count lives on in the retired sums.
  EXPECT_EQ(gShared.value() - before, threadCount * perThread);

  // A live thread's slot is read while it is still running.
  std::atomic<bool> added{false};
  std::atomic<bool> release{false};
  std::thread live([&] {
    gShared.add(7);
    added = true;
    while (!release)
      std::this_thread::yield();
  });
  while (!added)
    std::this_thread::yield();
  EXPECT_EQ(gShared.value() - before, threadCount * perThread + 7);
  release = true;
  live.join();
  EXPECT_EQ(gShared.value() - before, threadCount * perThread + 7);
  // Counters do not bleed into each other.
  EXPECT_EQ(gOther.value(), otherBefore);
}

TEST(Histogram, BucketsAreCumulativeAndBoundsInclusive)
{
  Histogram h;
  h.observe(50ms);  // <= 0.1
  h.observe(100ms); // == 0.1: inclusive
  h.observe(101ms); // <= 0.25
  h.observe(3s);    // <= 5
  h.observe(200s);  // +Inf only
  h.observe(-1s);   // a clock that stepped back counts as zero
  const auto s = h.snapshot();
  EXPECT_EQ(s.count, 6u);
  EXPECT_EQ(s.cumulative[0], 3u); // 0.1: -1s, 50ms, 100ms
  EXPECT_EQ(s.cumulative[1], 4u); // 0.25
  EXPECT_EQ(s.cumulative[4], 4u); // 2.5
  EXPECT_EQ(s.cumulative[5], 5u); // 5
  EXPECT_EQ(s.cumulative[Histogram::bucketBounds.size() - 1], 5u);
  EXPECT_NEAR(s.sumSeconds, 0.05 + 0.1 + 0.101 + 3 + 200, 1e-9);
}

} // namespace
