/*
 * Checks how New completes a client's configuration and when Enabled holds: trailing slashes are
 * cut, a zero or negative cache life becomes 60s, and a fingerprint or a wallet alone is enough.
 */
#include "anyone/status_client.hpp"

#include <gtest/gtest.h>

namespace hub::anyone {
namespace {

using namespace std::chrono_literals;

TEST(New, NormalisesConfig)
{
  EXPECT_EQ(New({})->config().APIBase, "https://api.ec.anyone.tech");
  EXPECT_EQ(New({"http://127.0.0.1:1///", "", "", 0s})->config().APIBase, "http://127.0.0.1:1");
  EXPECT_EQ(New({})->config().CacheTTL, 60s);
  EXPECT_EQ(New({"", "", "", -5s})->config().CacheTTL, 60s);
  EXPECT_EQ(New({"", "", "", 2s})->config().CacheTTL, 2s);

  EXPECT_FALSE(Enabled(nullptr));
  EXPECT_FALSE(Enabled(New({})));
  EXPECT_TRUE(Enabled(New({"", "F", "", 0s})));
  EXPECT_TRUE(Enabled(New({"", "", "W", 0s})));
}

} // namespace
} // namespace hub::anyone
