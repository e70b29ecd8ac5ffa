#pragma once
// The process's own figures, read from /proc at scrape time.

#include "common/error.hpp"

#include <filesystem>
#include <string_view>

namespace hub::metrics {

struct ProcessFigures
{
  double residentBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double threads = 0;
  double cpuSeconds = 0;       // user and system
  double startTimeSeconds = 0; // since the Unix epoch
};

/// The figures in /proc/<pid>/stat: resident pages, threads, CPU ticks and
/// the start in ticks after boot. `bootTime` is the epoch second the system
/// started ("btime" of /proc/stat). Error: "metrics: malformed stat".
common::Result<ProcessFigures> parseStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                         double bootTime);

/// "btime N" of /proc/stat, or 0 when missing.
double parseBootTime(std::string_view procStat);

/// All figures of this process, from `proc` (normally "/proc"): stat, the
/// fd directory, and the soft descriptor limit. Errors: an unreadable or
/// malformed file.
common::Result<ProcessFigures> readProcess(const std::filesystem::path& proc = "/proc");

} // namespace hub::metrics
