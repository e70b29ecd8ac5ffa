#include "common/logger.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace hub::common {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double siteRate = 10;     // lines a second, each call site
constexpr double siteBurst = 100;   // lines
constexpr double totalRate = 100;   // lines a second, the whole log
constexpr double totalBurst = 1000; // lines
constexpr double byteRate = 64 * 1024;
constexpr double byteBurst = 256 * 1024;
constexpr std::size_t maxMessage = 1024;
constexpr std::size_t queueLimit = 1 << 20; // bytes waiting for the writer
constexpr auto sweepEvery = std::chrono::seconds(1);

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

struct Bucket
{
  double tokens;
  Clock::time_point at;

  bool take(double n, double rate, double burst, Clock::time_point now)
  {
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * rate);
    at = now;
    if (tokens < n)
      return false;
    tokens -= n;
    return true;
  }
};

struct Site
{
  std::string name;
  Bucket bucket;
  std::uint64_t suppressed = 0;
};

std::string stamp(std::string_view message)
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

// Everything behind one mutex: the sites' rates, the queue and the writer's
// state. Held only to count and to move strings, never while writing.
class Log
{
public:
  Log()
  {
    // A fork happens with the writer stopped (a process that forks keeps no
    // thread of the log's running through it) and mu_ held; the parent
    // starts a writer again when it has lines, the child when it logs.
    pthread_atfork([] { get().pauseWriter(); },
                   [] {
                     auto& log = get();
                     if (!log.queue_.empty())
                       log.startWriter();
                     log.mu_.unlock();
                   },
                   [] {
                     // What is queued is the parent's to write.
                     auto& log = get();
                     log.queue_.clear();
                     log.queued_ = 0;
                     log.mu_.unlock();
                   });
    std::atexit([] { get().stop(); });
  }

  static Log& get()
  {
    // Never destroyed: lines logged while other statics are torn down still go out.
    static Log* log = new Log;
    return *log;
  }

  bool admit(const detail::LogSite& where)
  {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    Site& site = siteFor(where, now);
    if (site.bucket.take(1, siteRate, siteBurst, now) && lines_.take(1, totalRate, totalBurst, now))
      return true;
    ++site.suppressed;
    return false;
  }

  void write(const detail::LogSite& where, std::string_view message)
  {
    std::string cut;
    if (message.size() > maxMessage)
      message = cut = clip(message, maxMessage);
    std::string line = stamp(message);
    const auto now = Clock::now();
    std::unique_lock lock(mu_);
    if (!bytes_.take(static_cast<double>(line.size()), byteRate, byteBurst, now))
    {
      ++siteFor(where, now).suppressed;
      return;
    }
    enqueue(std::move(line), lock);
  }

  void fatal(std::string_view message)
  {
    flush(std::chrono::seconds(2));
    std::string line = stamp(message.size() > maxMessage ? clip(message, maxMessage) : std::string(message));
    std::lock_guard lock(sinkMu_);
    sink_(line);
  }

  void flush(std::optional<Clock::duration> limit = std::nullopt)
  {
    std::unique_lock lock(mu_);
    if (!writerStarted_)
      return;
    auto idle = [&] { return queue_.empty() && !writing_; };
    if (limit)
      drained_.wait_for(lock, *limit, idle);
    else
      drained_.wait(lock, idle);
  }

  LogSink swapSink(LogSink s)
  {
    flush();
    std::lock_guard lock(sinkMu_);
    LogSink old = std::move(sink_);
    sink_ = s ? std::move(s) : LogSink(writeStderr);
    return old;
  }

  void reset()
  {
    std::lock_guard lock(mu_);
    sites_.clear();
    lines_ = Bucket{totalBurst, Clock::now()};
    bytes_ = Bucket{byteBurst, Clock::now()};
  }

private:
  using Key = std::pair<const void*, unsigned>;

  Site& siteFor(const detail::LogSite& where, Clock::time_point now)
  {
    auto [it, added] = sites_.try_emplace(Key{where.key, where.line});
    if (added)
    {
      it->second.name = clip(where.name, logTextBound);
      it->second.bucket = Bucket{siteBurst, now};
    }
    return it->second;
  }

  void enqueue(std::string line, std::unique_lock<std::mutex>& lock)
  {
    if (stopped_)
    {
      // At exit, after the writer is gone: straight to the sink.
      lock.unlock();
      std::lock_guard sinkLock(sinkMu_);
      sink_(line);
      return;
    }
    if (queued_ + line.size() > queueLimit)
    {
      ++dropped_;
      return;
    }
    queued_ += line.size();
    queue_.push_back(std::move(line));
    if (!writerStarted_)
      startWriter();
    wake_.notify_one();
  }

  void startWriter()
  {
    writerStarted_ = true;
    writer_ = std::thread([this] { run(); });
  }

  // Leaves mu_ locked, the writer gone and its queue written.
  void pauseWriter()
  {
    std::unique_lock lock(mu_);
    if (writerStarted_)
    {
      pausing_ = true;
      wake_.notify_one();
      lock.unlock();
      writer_.join();
      lock.lock();
      pausing_ = false;
      writerStarted_ = false;
    }
    lock.release();
  }

  // The writer: the only caller of the sink while it runs.
  void run()
  {
    std::unique_lock lock(mu_);
    auto nextSweep = Clock::now() + sweepEvery;
    for (;;)
    {
      wake_.wait_until(lock, nextSweep, [&] { return !queue_.empty() || stopped_ || pausing_; });
      std::deque<std::string> batch;
      batch.swap(queue_);
      queued_ = 0;
      if (Clock::now() >= nextSweep)
      {
        sweep(batch);
        nextSweep = Clock::now() + sweepEvery;
      }
      if (batch.empty())
      {
        if (dropped_ > 0)
        {
          batch.push_back(stamp(fmt::format("log: {} lines dropped (the log could not keep up)", dropped_)));
          dropped_ = 0;
        }
        else
        {
          drained_.notify_all();
          if (stopped_ || pausing_)
            return;
          continue;
        }
      }
      writing_ = true;
      lock.unlock();
      {
        std::lock_guard sinkLock(sinkMu_);
        for (const auto& line : batch)
          sink_(line);
      }
      lock.lock();
      writing_ = false;
      if (queue_.empty())
        drained_.notify_all();
    }
  }

  void sweep(std::deque<std::string>& out)
  {
    for (auto& [key, site] : sites_)
      if (site.suppressed > 0)
      {
        out.push_back(stamp(fmt::format("{}: {} similar lines suppressed", site.name, site.suppressed)));
        site.suppressed = 0;
      }
  }

  void stop()
  {
    std::unique_lock lock(mu_);
    // What the sites lost since the last sweep is said before the end.
    sweep(queue_);
    if (!queue_.empty() && !writerStarted_)
      startWriter();
    stopped_ = true;
    wake_.notify_one();
    if (!writerStarted_)
      return;
    // A writer stuck on a blocked standard error is left behind, not waited for.
    const bool drained =
        drained_.wait_for(lock, std::chrono::seconds(2), [&] { return queue_.empty() && !writing_; });
    lock.unlock();
    if (drained)
      writer_.join();
    else
      writer_.detach();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::map<Key, Site> sites_;
  Bucket lines_{totalBurst, Clock::now()};
  Bucket bytes_{byteBurst, Clock::now()};
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool writerStarted_ = false;
  bool pausing_ = false; // the writer is to end once the queue is written (a fork)
  bool stopped_ = false;
  std::thread writer_;

  std::mutex sinkMu_;
  LogSink sink_ = writeStderr;
};

} // namespace

std::string clip(std::string_view text, std::size_t bound)
{
  if (text.size() <= bound)
    return std::string(text);
  std::size_t cut = bound;
  // Back to the start of a UTF-8 sequence, so the cut leaves no half character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return fmt::format("{}\u2026({} bytes)", text.substr(0, cut), text.size());
}

namespace detail {

bool admit(const LogSite& site)
{
  return Log::get().admit(site);
}

void write(const LogSite& site, std::string_view message)
{
  Log::get().write(site, message);
}

} // namespace detail

void logLine(std::string_view message, const char* file, unsigned line)
{
  const detail::LogSite site{file, line, message};
  if (detail::admit(site))
    detail::write(site, message);
}

std::string exceptionText(const std::exception_ptr& ep)
{
  try
  {
    std::rethrow_exception(ep);
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  catch (...)
  {
    return "unknown exception";
  }
}

void logException(std::string_view who, const std::exception_ptr& ep, const char* file, unsigned line)
{
  if (!ep)
    return;
  const detail::LogSite site{file, line, who};
  if (detail::admit(site))
    detail::write(site, fmt::format("{}: {}", who, exceptionText(ep)));
}

void fatalLine(std::string_view message)
{
  Log::get().fatal(message);
  std::_Exit(1);
}

void flushLog()
{
  Log::get().flush();
}

LogSink setLogSink(LogSink s)
{
  return Log::get().swapSink(std::move(s));
}

void resetLogRates()
{
  Log::get().reset();
}

} // namespace hub::common
