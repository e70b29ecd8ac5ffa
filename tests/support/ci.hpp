#pragma once
// Skips that fail under CI: on CI (CI=true) every tool and interface a test
// needs is there by design, so a test that would skip there is testing
// nothing and must say so as a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace hub::test {

inline bool onCI()
{
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

} // namespace hub::test

/// GTEST_SKIP() with a reason, or a failure with that reason on CI.
#define HUB_SKIP(reason)                                                                                     \
  do                                                                                                         \
  {                                                                                                          \
    if (::hub::test::onCI())                                                                                 \
      FAIL() << "would skip, and CI=true: " << reason;                                                       \
    GTEST_SKIP() << reason;                                                                                  \
  } while (false)
