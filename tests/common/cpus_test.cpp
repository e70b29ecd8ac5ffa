#include "common/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace hub::common {
namespace {

// What taskset does to the hub: the count follows the affinity mask, not the
// machine.
TEST(UsableCpus, FollowsTheAffinityMask)
{
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int allowed = CPU_COUNT(&saved);
  EXPECT_EQ(usableCpus(), static_cast<unsigned>(allowed));

  std::size_t first = 0;
  while (!CPU_ISSET(first, &saved))
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

} // namespace
} // namespace hub::common
