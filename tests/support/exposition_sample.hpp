#pragma once
// Reading one sample back out of a Prometheus text exposition.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace hub::test {

/// The value of the sample written exactly as `series` (name and labels).
inline std::optional<double> sample(const std::string& text, const std::string& series)
{
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(series + " ", 0) == 0)
      return std::stod(line.substr(series.size() + 1));
  return std::nullopt;
}

/// The same for a series that must be there: a failure and -1 when it is not.
inline double present(const std::string& text, const std::string& series)
{
  auto v = sample(text, series);
  EXPECT_TRUE(v) << series << " missing";
  return v.value_or(-1);
}

} // namespace hub::test
