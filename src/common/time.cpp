#include "common/time.hpp"

#include <ctime>

namespace hub::common {

std::string formatUtc(std::chrono::system_clock::time_point t, const char* format)
{
  // to_time_t truncates toward zero; floor first so a time before 1970 with a
  // fraction does not land a second late.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &utc);
  return std::string(buf, n);
}

} // namespace hub::common
