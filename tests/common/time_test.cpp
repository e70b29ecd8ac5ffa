#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hub::common {
namespace {

TEST(Time, FormatsInUtcWhateverTheZone)
{
  ::setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: a local-time slip shows as a different day
  ::tzset();
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{2026y / 12 / 15} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(formatUtc(t, "%Y-%m-%dT%H:%M:%SZ"), "2026-12-15T23:59:59Z");
  // Before 1970 a fraction must round down, not toward zero.
  EXPECT_EQ(formatUtc(system_clock::time_point{} - 500ms, "%Y-%m-%dT%H:%M:%SZ"), "1969-12-31T23:59:59Z");
  ::unsetenv("TZ");
  ::tzset();
}

} // namespace
} // namespace hub::common
