#include "common.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>
#include <string>

namespace hub::load {

bool Options::parse(int argc, char** argv, int from)
{
  for (int i = from; i < argc; ++i)
  {
    std::string_view word = argv[i];
    if (!word.starts_with("--"))
    {
      fmt::print(stderr, "hub_load: unexpected {}\n", word);
      return false;
    }
    auto eq = word.find('=');
    if (eq != std::string_view::npos)
    {
      values_[std::string(word.substr(2, eq - 2))] = std::string(word.substr(eq + 1));
      continue;
    }
    std::string key(word.substr(2));
    bool hasValue = i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--");
    values_[key] = hasValue ? argv[++i] : "";
  }
  return true;
}

std::string Options::text(const std::string& key, std::string fallback) const
{
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

std::int64_t Options::number(const std::string& key, std::int64_t fallback) const
{
  auto it = values_.find(key);
  return it == values_.end() ? fallback : std::stoll(it->second);
}

double Options::real(const std::string& key, double fallback) const
{
  auto it = values_.find(key);
  return it == values_.end() ? fallback : std::stod(it->second);
}

Workers::Workers(std::size_t threads)
{
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    contexts_.push_back(std::make_unique<net::io_context>(1));
}

Workers::~Workers()
{
  stop();
}

void Workers::run()
{
  for (auto& ioc : contexts_)
    threads_.emplace_back([ctx = ioc.get()] {
      auto guard = net::make_work_guard(*ctx);
      ctx->run();
    });
}

void Workers::stop()
{
  for (auto& ioc : contexts_)
    ioc->stop();
  for (auto& t : threads_)
    t.join();
  threads_.clear();
}

std::string_view stringField(std::string_view message, std::string_view key)
{
  char pattern[64];
  if (key.size() + 4 > sizeof pattern)
    return {};
  std::size_t n = 0;
  pattern[n++] = '"';
  for (char c : key)
    pattern[n++] = c;
  pattern[n++] = '"';
  pattern[n++] = ':';
  pattern[n++] = '"';
  auto at = message.find(std::string_view(pattern, n));
  if (at == std::string_view::npos)
    return {};
  at += n;
  auto end = message.find('"', at);
  if (end == std::string_view::npos)
    return {};
  return message.substr(at, end - at);
}

double percentileUs(std::vector<std::int64_t>& samples, double q)
{
  if (samples.empty())
    return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return static_cast<double>(samples[rank]) / 1000.0;
}

std::int64_t residentKiB(long pid)
{
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:"))
      return std::stoll(line.substr(6));
  return -1;
}

double cpuSeconds(long pid)
{
  if (pid == 0)
  {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(u.ru_utime) + secs(u.ru_stime);
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12)
      ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool readTargets(const Options& options, Target& target, std::optional<Target>* second)
{
  if (!parseURL(options.text("url", "ws://127.0.0.1:6001/ws"), target))
  {
    fmt::print(stderr, "hub_load: bad --url\n");
    return false;
  }
  if (auto url2 = options.text("url2", ""); second != nullptr && !url2.empty())
  {
    second->emplace();
    if (!parseURL(url2, **second))
    {
      fmt::print(stderr, "hub_load: bad --url2\n");
      return false;
    }
  }
  return true;
}

std::vector<net::ip::address> loopbackSources(std::size_t count)
{
  std::vector<net::ip::address> out;
  for (std::size_t i = 1; i <= std::max<std::size_t>(count, 1); ++i)
    out.push_back(net::ip::make_address(fmt::format("127.0.0.{}", i)));
  return out;
}

Result::Result(std::string_view scenario)
{
  line_ = fmt::format("{{\"scenario\":\"{}\"", scenario);
}

Result& Result::real(std::string_view key, double value)
{
  if (!std::isfinite(value))
    value = 0;
  line_ += fmt::format(",\"{}\":{:.3f}", key, value);
  return *this;
}

Result& Result::integer(std::string_view key, std::int64_t value)
{
  line_ += fmt::format(",\"{}\":{}", key, value);
  return *this;
}

Result& Result::text(std::string_view key, std::string_view value)
{
  line_ += fmt::format(",\"{}\":\"{}\"", key, value);
  return *this;
}

Result& Result::flag(std::string_view key, bool value)
{
  line_ += fmt::format(",\"{}\":{}", key, value ? "true" : "false");
  return *this;
}

void Result::print() const
{
  fmt::print("{}}}\n", line_);
  std::fflush(stdout);
}

} // namespace hub::load
