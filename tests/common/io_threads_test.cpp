#include "common/io_threads.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hub::common {
namespace {

namespace asio = boost::asio;

// One handler that throws must not take the thread's other work with it,
// and says what it threw once, under the loop's name.
TEST(IoThreads, AThrowingHandlerIsLoggedAndTheLoopGoesOn)
{
  test::LogCapture log;
  asio::io_context ioc;
  std::atomic<int> ran{0};
  asio::post(ioc, [] { throw std::runtime_error("boom"); });
  asio::post(ioc, [] { throw 42; });
  asio::post(ioc, [&] { ++ran; });
  runLogged(ioc, "relay: handler failed");
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"relay: handler failed: boom",
                                                   "relay: handler failed: unknown exception"}));
}

TEST(IoThreads, RunEveryThreadUntilStoppedAndKnowTheirOwn)
{
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  IoThreads threads(ioc, 3, "test");
  EXPECT_FALSE(threads.runsHere());
  std::promise<bool> inside;
  asio::post(ioc, [&] { inside.set_value(threads.runsHere()); });
  EXPECT_TRUE(inside.get_future().get());
  work.reset();
  threads.join();
  threads.join();
  EXPECT_TRUE(ioc.stopped());
}

// The last owner may be let go of in one of the threads' own handlers: the
// join there must neither wait for itself nor end the process.
TEST(IoThreads, JoinFromOneOfItsOwnThreadsDetachesThatOne)
{
  // Never destroyed: the detached thread is still returning from run()
  // after its handler. One per run, so the test can be repeated.
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
  auto& ioc = *kept->emplace_back(std::make_unique<asio::io_context>());
  auto work =
      std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ioc.get_executor());
  auto threads = std::make_shared<IoThreads>(ioc, 1, "test");
  std::promise<void> joined;
  asio::post(ioc, [&, threads]() mutable {
    work->reset();
    threads->join();
    joined.set_value();
  });
  threads.reset();
  joined.get_future().get();
}

} // namespace
} // namespace hub::common
