/*
 * Turns the kernel's process text into numbers for a scrape. readProcess loads the files and hands
 * their text to two parsers that do no I/O of their own, so these can be run on literal strings.
 * It then adds what stat lacks, the descriptor count and limit. Nothing is cached between calls.
 */
#include "metrics/process.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

namespace hub::metrics {

namespace {

common::Result<std::string> readFile(const std::filesystem::path& p)
{
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return common::Error("metrics: cannot read " + p.string());
  // Reads to end of file instead of asking for the size first, since /proc files report a size of
  // 0.
  std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  return common::Result<std::string>(boost::system::in_place_value, std::move(text));
}

} // namespace

common::Result<ProcessFigures> parseStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                         double bootTime)
{
  const common::Error malformed("metrics: malformed stat");
  // The command name is in parentheses and may itself hold spaces and
  // parentheses: the fields proper start after the last ')'.
  const auto close = stat.rfind(')');
  // sysconf gives -1 on failure; this also keeps the divisions below from dividing by zero.
  if (close == std::string_view::npos || ticksPerSecond <= 0)
    return malformed;
  std::string_view rest = stat.substr(close + 1);
  // Fields from 3 (state) on; we need 14, 15 (utime, stime), 20 (threads),
  // 22 (start time) and 24 (resident pages).
  std::array<std::uint64_t, 25> field{};
  // The first token after the parenthesis raises this to 3, so index matches the field numbers in
  // proc(5).
  int index = 2;
  while (!rest.empty() && index < 24)
  {
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    ++index;
    if (index >= 4)
    {
      // Some fields may be negative (priority, nice); only unsigned ones are read.
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      // A token that is not wholly an unsigned number, such as "-20", leaves its field at 0 and is
      // no error.
      if (ec == std::errc() && p == token.data() + token.size())
        field[static_cast<std::size_t>(index)] = v;
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (index < 24)
    return malformed;
  const auto ticks = static_cast<double>(ticksPerSecond);
  ProcessFigures f;
  f.cpuSeconds = static_cast<double>(field[14] + field[15]) / ticks;
  f.threads = static_cast<double>(field[20]);
  // With 100 ticks a second, a start of 5000 ticks is bootTime + 50.
  f.startTimeSeconds = bootTime + static_cast<double>(field[22]) / ticks;
  f.residentBytes = static_cast<double>(field[24]) * static_cast<double>(pageSize);
  return f;
}

double parseBootTime(std::string_view procStat)
{
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view key = "\nbtime ";
  auto at = procStat.find(key);
  if (at == std::string_view::npos)
    return 0;
  auto digits = procStat.substr(at + key.size());
  std::uint64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return static_cast<double>(v);
}

common::Result<ProcessFigures> readProcess(const std::filesystem::path& proc)
{
  auto stat = readFile(proc / "self" / "stat");
  if (!stat)
    return stat.error();
  double boot = 0;
  // An unreadable file is tolerated here: boot stays 0 and the start time then counts from boot,
  // not the epoch.
  if (auto all = readFile(proc / "stat"))
    boot = parseBootTime(*all);
  auto f = parseStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), boot);
  if (!f)
    return f.error();
  std::error_code ec;
  std::size_t fds = 0;
  for (std::filesystem::directory_iterator it(proc / "self" / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++fds;
  // Covers both a failed open and a failed step, as either ends the loop with ec set.
  if (ec)
    return common::Error("metrics: cannot list " + (proc / "self" / "fd").string());
  // The listing's own descriptor was open while it counted.
  f->openFds = static_cast<double>(fds > 0 ? fds - 1 : 0);
  // A maxFds of 0 means unlimited or unknown.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    f->maxFds = lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(lim.rlim_cur);
  return f;
}

} // namespace hub::metrics
