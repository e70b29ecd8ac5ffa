#include "common/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace hub::common {
namespace {

void writeStderr(std::string_view line)
{
  // One write(2) per line: lines from several threads or processes never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0)
  {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0)
      return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::mutex& sinkMutex()
{
  static std::mutex m;
  return m;
}

LogSink& sink()
{
  static LogSink s = writeStderr;
  return s;
}

std::string format(std::string_view message)
{
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n);
  line.append(message);
  if (line.back() != '\n')
    line += '\n';
  return line;
}

} // namespace

void logLine(std::string_view message)
{
  std::string line = format(message);
  std::lock_guard lock(sinkMutex());
  sink()(line);
}

void fatalLine(std::string_view message)
{
  logLine(message);
  std::_Exit(1);
}

LogSink setLogSink(LogSink s)
{
  std::lock_guard lock(sinkMutex());
  LogSink old = std::move(sink());
  sink() = s ? std::move(s) : LogSink(writeStderr);
  return old;
}

} // namespace hub::common
