/*
 * Checks the process figures in two steps: first the parsers on fixed text with a known tick rate,
 * page size and boot time, then a live reading of the test process itself.
 */
#include "metrics/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

using hub::metrics::parseBootTime;
using hub::metrics::parseStat;
using hub::metrics::readProcess;

// A real line's shape: the name holds a space and a ')', and priority and
// nice may be negative.
constexpr const char* stat =
    "4242 (hub (x) y) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 130 0 0 -20 -5 7 0 12345 "
    "123456789 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0";

TEST(ProcessFigures, ParsesStatFields)
{
  // The start is 12345 ticks at 100 a second, so 123.45 seconds after boot. Fields have to be
  // counted from the last ')', as the name holds one too.
  auto f = parseStat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_DOUBLE_EQ(f->cpuSeconds, 3.8); // (250 + 130) / 100
  EXPECT_DOUBLE_EQ(f->threads, 7);
  EXPECT_DOUBLE_EQ(f->startTimeSeconds, 1'700'000'000 + 123.45);
  EXPECT_DOUBLE_EQ(f->residentBytes, 2048.0 * 4096);
}

TEST(ProcessFigures, RefusesMalformedStat)
{
  for (const char* bad : {"", "4242 hub S 1", "4242 (hub) S 1 2 3", "(hub)"})
  {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseStat(bad, 100, 4096, 0));
  }
  // The tick rate is a divisor, so zero is refused even with a good line.
  EXPECT_FALSE(parseStat(stat, 0, 4096, 0));
}

TEST(ProcessFigures, BootTimeFromProcStat)
{
  EXPECT_DOUBLE_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1'700'000'000);
  EXPECT_DOUBLE_EQ(parseBootTime("cpu  1 2 3\n"), 0);
}

TEST(ProcessFigures, ReadsThisProcess)
{
  // One more descriptor and one more thread than a moment ago must show.
  auto before = readProcess();
  ASSERT_TRUE(before) << before.error().text();
  int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop)
      std::this_thread::yield();
  });
  // Read while the thread still spins and the descriptor is open, or neither would show in the
  // counts.
  auto after = readProcess();
  stop = true;
  t.join();
  ::close(fd);
  // Asserted only after the join: returning early with a joinable std::thread would end the
  // program.
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->openFds, before->openFds + 1);
  EXPECT_EQ(after->threads, before->threads + 1);
  EXPECT_GT(after->residentBytes, 1 << 20);
  EXPECT_GT(after->maxFds, 0);
  EXPECT_GT(after->startTimeSeconds, 1'600'000'000);
}

} // namespace
