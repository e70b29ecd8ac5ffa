#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

using namespace hub::common;

TEST(Logger, PrefixAndSingleLineEnd)
{
  std::vector<std::string> lines;
  auto old = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logLine("hello");
  logLine("already ended\n");
  logf("n={} q={}", 3, "x");
  setLogSink(old);
  ASSERT_EQ(lines.size(), 3u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  EXPECT_EQ(lines[0].substr(20), "hello\n");
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
  EXPECT_EQ(lines[2].substr(20), "n=3 q=x\n");
}

TEST(Logger, WholeLinesFromManyThreads)
{
  std::vector<std::string> lines;
  auto old = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logf("thread {} line {}", t, i);
    });
  for (auto& th : threads)
    th.join();
  setLogSink(old);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.find("thread ") == 20 && l.back() == '\n') << l;
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne)
{
  EXPECT_EXIT(fatalLine("hub: boom"), testing::ExitedWithCode(1), "hub: boom");
}
