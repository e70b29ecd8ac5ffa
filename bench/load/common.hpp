// What every scenario of the load generator shares: options, worker threads,
// the message scanner, timing, percentiles, and the result line.
#pragma once

#include "connection.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hub::load {

/// "--key value" pairs after the scenario name.
class Options
{
public:
  /// Returns false (and says why on stderr) on a stray word or a missing value.
  bool parse(int argc, char** argv, int from);
  std::string text(const std::string& key, std::string fallback) const;
  std::int64_t number(const std::string& key, std::int64_t fallback) const;
  double real(const std::string& key, double fallback) const;
  bool flag(const std::string& key) const { return values_.count(key) != 0; }

private:
  std::map<std::string, std::string> values_;
};

/// Reads --url (by default the hub on 127.0.0.1:6001) into `target` and, when
/// `second` is given and --url2 is set, --url2 into it. Returns false after
/// naming the bad option on stderr.
bool readTargets(const Options& options, Target& target, std::optional<Target>* second = nullptr);

/// One io_context per thread; a scenario gives each its own clients, so
/// per-client state is only touched by the thread that owns it.
class Workers
{
public:
  explicit Workers(std::size_t threads);
  ~Workers();
  std::size_t size() const { return contexts_.size(); }
  net::io_context& at(std::size_t i) { return *contexts_[i]; }
  void run();
  /// Stops every context and joins the threads; the clients' state may then be read.
  void stop();

private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

/// Starts clients on one io_context with at most `limit` connects in flight,
/// so a burst of thousands does not overflow the server's accept backlog.
class Opener
{
public:
  Opener(std::size_t count, std::size_t limit) : count_(count), limit_(limit) {}
  /// `startOne(i)` must call `finished()` once client i's open has succeeded or failed.
  template <typename F> void begin(F startOne)
  {
    start_ = std::move(startOne);
    for (std::size_t i = 0; i < limit_; ++i)
      next();
  }
  void finished() { next(); }

private:
  void next()
  {
    if (started_ < count_)
      start_(started_++);
  }
  std::size_t count_;
  std::size_t limit_;
  std::size_t started_ = 0;
  std::function<void(std::size_t)> start_;
};

/// Monotonic nanoseconds, the clock of every timestamp in a payload.
inline std::int64_t nowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Sleeps until `done()` holds or `timeout` passes; returns done().
template <typename F> bool waitFor(F done, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// The string value of `"key":"..."` in a server message (no escapes: the
/// generator only reads values it wrote itself or ids and types).
std::string_view stringField(std::string_view message, std::string_view key);

/// Percentile `q` (0..1) of the samples in microseconds; sorts them.
double percentileUs(std::vector<std::int64_t>& samples, double q);

/// Resident set of a process in KiB, from /proc/<pid>/status; -1 when unreadable.
std::int64_t residentKiB(long pid);

/// CPU seconds used so far (user + system) by this process, or by `pid` when
/// it is not 0 (from /proc/<pid>/stat; -1 when unreadable).
double cpuSeconds(long pid = 0);

/// The source addresses 127.0.0.1 .. 127.0.0.<count>.
std::vector<net::ip::address> loopbackSources(std::size_t count);

/// Builds one result line: {"scenario":...,"k":v,...}, printed to stdout and flushed.
class Result
{
public:
  explicit Result(std::string_view scenario);
  Result& real(std::string_view key, double value);
  Result& integer(std::string_view key, std::int64_t value);
  Result& text(std::string_view key, std::string_view value);
  Result& flag(std::string_view key, bool value);
  void print() const;

private:
  std::string line_;
};

int runRelay(const Options& options, bool fixedRate);
int runStorm(const Options& options);
int runIdle(const Options& options);

} // namespace hub::load
