/*
 * Checks the logger's line format, whole lines under threads, the rate limit of each call site,
 * clipping, a blocked sink and the fatal exit. Tests that look at output create a Sink, log, and
 * then call lines(), which flushes before it copies what was collected. Rates are reset before
 * capturing, so that lines logged by an earlier test do not use up a later test's burst.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using namespace hub::common;
using namespace std::chrono_literals;

namespace {

// Collects what reaches the sink, the prefix kept.
class Sink
{
public:
  Sink()
  {
    resetLogRates();
    old_ = setLogSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // Runs before mu_ and lines_ are destroyed; the installed lambda uses both through its captured
  // this.
  ~Sink() { setLogSink(old_); }
  std::vector<std::string> lines()
  {
    // Flush before taking the lock: the sink callback needs mu_ too, so flushing while holding it
    // could deadlock.
    flushLog();
    std::lock_guard lock(mu_);
    return lines_;
  }

private:
  LogSink old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the flood on one logf statement, so that all its lines count against the same call site.
void oneSite(int i)
{
  logf("flood {}", i);
}

} // namespace

TEST(Logger, PrefixAndSingleLineEnd)
{
  Sink sink;
  logLine("hello");
  logLine("already ended\n");
  logf("n={} q={}", 3, "x");
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  // The prefix is 20 characters long: 10 for the date, 8 for the time and a space after each.
  EXPECT_EQ(lines[0].substr(20), "hello\n");
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
  EXPECT_EQ(lines[2].substr(20), "n=3 q=x\n");
}

TEST(Logger, WholeLinesFromManyThreads)
{
  Sink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Four call sites, each within its burst.
      for (int i = 0; i < 20; ++i)
        switch (t)
        {
        case 0:
          logf("thread 0 line {}", i);
          break;
        case 1:
          logf("thread 1 line {}", i);
          break;
        case 2:
          logf("thread 2 line {}", i);
          break;
        default:
          logf("thread 3 line {}", i);
          break;
        }
    });
  for (auto& th : threads)
    th.join();
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 80u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.find("thread ") == 20 && l.back() == '\n') << l;
}

TEST(Logger, EachCallSiteHasItsRateAndSaysWhatItSuppressed)
{
  Sink sink;
  for (int i = 0; i < 1000; ++i)
    oneSite(i);
  logf("another site");                // not held back by the flood of the first
  std::this_thread::sleep_for(1500ms); // past the writer's once-a-second sweep
  auto lines = sink.lines();
  std::size_t flood = 0;
  std::vector<std::string> other;
  for (const auto& l : lines)
  {
    auto m = l.substr(20);
    // The summary line also starts with "flood ", because it quotes the format string, so the word
    // "similar" tells it apart.
    if (m.rfind("flood ", 0) == 0 && m.find("similar") == std::string::npos)
      ++flood;
    else
      other.push_back(m);
  }
  // The burst, and the few the rate refilled while the loop ran.
  EXPECT_GE(flood, 100u);
  EXPECT_LE(flood, 110u);
  ASSERT_EQ(other.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(other[0], "another site\n");
  // With 103 lines let through, for example, the summary must report 897.
  EXPECT_EQ(other[1], "flood {}: " + std::to_string(1000 - flood) + " similar lines suppressed\n");
}

TEST(Logger, LongTextIsCutWithItsLength)
{
  EXPECT_EQ(clip("short"), "short");
  std::string wallet(512 * 1024, 'w');
  EXPECT_EQ(clip(wallet), std::string(200, 'w') + "\u2026(524288 bytes)");
  // Never half a character: "é" is two bytes, and byte 200 is its second.
  std::string accents = std::string(199, 'a') + "\u00e9\u00e9";
  // 199 letters and two 2-byte characters make 203 bytes. The cut moves back from 200 to 199 and
  // the note gives the full length.
  EXPECT_EQ(clip(accents), std::string(199, 'a') + "\u2026(203 bytes)");

  Sink sink;
  logf("hub: wallet {}", wallet);
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 1100u);
  // The whole message is measured, not the argument alone: 12 bytes of "hub: wallet " plus 524288
  // make 524300.
  EXPECT_NE(lines[0].find("(524300 bytes)"), std::string::npos);
}

TEST(Logger, ASinkThatBlocksNeverStallsTheCaller)
{
  std::mutex gate;
  resetLogRates();
  auto old = setLogSink([&](std::string_view) { std::lock_guard wait(gate); });
  std::unique_lock closed(gate); // from here the sink blocks
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i)
    logf("while the sink blocks {}", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Open the gate before putting the old sink back, so that a sink call waiting on it can finish;
  // the lambda refers to gate, which ends with this test.
  closed.unlock();
  setLogSink(old);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne)
{
  // The death test runs the call in a child process, so the exit does not end the test run; the
  // text is matched against the child's stderr.
  EXPECT_EXIT(fatalLine("hub: boom"), testing::ExitedWithCode(1), "hub: boom");
}
