#pragma once
// The one process log: whole lines, "YYYY/MM/DD HH:MM:SS message", local time.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace hub::common {

/// Where finished lines go. The default writes to standard error.
using LogSink = std::function<void(std::string_view line)>;

/// Writes one line (the prefix added, a line end added when missing) as one
/// write, under a lock, from any thread.
void logLine(std::string_view message);

/// Writes the line, then ends the process with exit status 1 at once.
[[noreturn]] void fatalLine(std::string_view message);

/// Replaces the sink; returns the previous one. For tests.
LogSink setLogSink(LogSink sink);

template <class... Args> void logf(fmt::format_string<Args...> f, Args&&... args)
{
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args> [[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args)
{
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

} // namespace hub::common
