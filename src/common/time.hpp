#pragma once
// Wall-clock time as text, always in UTC whatever the machine's zone.

#include <chrono>
#include <string>

namespace hub::common {

/// `t` (whole seconds, rounded down) in UTC through strftime's `format`, e.g.
/// "%Y-%m-%dT%H:%M:%SZ". The format must produce fewer than 64 bytes.
std::string formatUtc(std::chrono::system_clock::time_point t, const char* format);

} // namespace hub::common
