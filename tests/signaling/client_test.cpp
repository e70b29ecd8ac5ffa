#include "signaling/client.hpp"

#include "signaling/hub.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hub::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LogCapture;

Message text(std::string s)
{
  return std::make_shared<const std::string>(std::move(s));
}

std::vector<std::string> strings(const std::vector<Message>& ms)
{
  std::vector<std::string> out;
  for (const auto& m : ms)
    out.push_back(*m);
  return out;
}

class ClientTest : public ::testing::Test
{
protected:
  std::shared_ptr<Hub> hub = *NewHub(false, nullptr);
};

TEST_F(ClientTest, QueueHoldsThirtyTwoAndDropsTheNext)
{
  LogCapture log;
  auto c = std::make_shared<Client>(*hub);
  c->id = "dev\"1";
  for (int i = 0; i < 33; ++i)
    EXPECT_EQ(c->trySend(text(std::to_string(i))), i < 32) << i;
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{R"(signaling: send buffer full for "dev\"1", dropping message)"});
  auto queued = c->drain();
  ASSERT_EQ(queued.size(), sendQueueSize);
  for (std::size_t i = 0; i < queued.size(); ++i)
    EXPECT_EQ(*queued[i], std::to_string(i));
  // Room again once drained; the ring wraps.
  for (int i = 0; i < 40; ++i)
  {
    EXPECT_TRUE(c->trySend(text("again")));
    EXPECT_EQ(*c->tryPop(), "again");
  }
  EXPECT_EQ(c->tryPop(), nullptr);
}

// The queue is bounded in bytes as well as in messages: what does not fit in
// the outbound budget is dropped like a message that finds the ring full, and
// the budget holds exactly the frames of what waits.
TEST_F(ClientTest, QueueDropsWhatDoesNotFitTheOutboundBudget)
{
  LogCapture log;
  auto c = std::make_shared<Client>(*hub);
  auto budget = c->outboundBudget();
  const std::string big(maxOutboundBytes / 2, 'b'); // framed, two do not fit
  EXPECT_TRUE(c->trySend(text(big)));
  EXPECT_TRUE(c->trySend(text("small")));
  EXPECT_EQ(budget->held(), framedSize(big.size()) + framedSize(5));
  EXPECT_FALSE(c->trySend(text(big)));
  EXPECT_EQ(log.take(), std::vector<std::string>{R"(signaling: send buffer full for "", dropping message)"});
  EXPECT_EQ(budget->held(), framedSize(big.size()) + framedSize(5));

  // Taking a message gives its bytes back.
  EXPECT_EQ(c->tryPop()->size(), big.size());
  EXPECT_EQ(budget->held(), framedSize(5));
  EXPECT_TRUE(c->trySend(text(big)));

  // A list that cannot fit cannot keep the client current: it is closed.
  EXPECT_FALSE(c->isDone());
  c->trySendList(text(big));
  EXPECT_TRUE(c->isDone());
  EXPECT_EQ(c->closeCode(), 1008);
  EXPECT_EQ(log.take().size(), 1u);
  c->drain();
  EXPECT_EQ(budget->held(), 0u);

  // A waiting list that a newer one replaces gives its bytes to it.
  auto d = std::make_shared<Client>(*hub);
  d->trySendList(text(std::string(1000, 'x')));
  d->trySendList(text("short"));
  EXPECT_EQ(d->outboundBudget()->held(), framedSize(5));
  d->trySendList(text(std::string(maxOutboundBytes - 2 * 1024, 'y')));
  EXPECT_FALSE(d->isDone());
  EXPECT_EQ(d->outboundBudget()->held(), framedSize(maxOutboundBytes - 2 * 1024));
}

// A list is a snapshot: a newer one takes the place of one still waiting,
// and a full queue neither drops a list nor lets one push anything out.
TEST_F(ClientTest, AtMostOneListWaitsAndItKeepsItsPlace)
{
  LogCapture log;
  auto c = std::make_shared<Client>(*hub);

  c->trySend(text("a"));
  c->trySendList(text("L1"));
  c->trySend(text("b"));
  c->trySendList(text("L2"));
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"a", "L2", "b"}));
  // Once written, the next list queues anew.
  c->trySendList(text("L3"));
  c->trySend(text("c"));
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"L3", "c"}));
  EXPECT_EQ(c->listsQueued(), 2u);

  // Full of other messages: the list waits beside the ring, a newer list
  // replaces it there, other messages are still dropped, and the list goes
  // in ahead of anything offered after the first place frees up.
  for (std::size_t i = 0; i < sendQueueSize; ++i)
    c->trySend(text("m" + std::to_string(i)));
  c->trySendList(text("L4"));
  c->trySendList(text("L5"));
  EXPECT_FALSE(c->trySend(text("dropped")));
  EXPECT_EQ(*c->tryPop(), "m0"); // the list takes this place
  EXPECT_EQ(*c->tryPop(), "m1");
  EXPECT_TRUE(c->trySend(text("after")));
  c->trySendList(text("L6"));
  auto rest = strings(c->drain());
  ASSERT_EQ(rest.size(), sendQueueSize);
  EXPECT_EQ(rest[sendQueueSize - 3], "m" + std::to_string(sendQueueSize - 1));
  EXPECT_EQ(rest[sendQueueSize - 2], "L6");
  EXPECT_EQ(rest[sendQueueSize - 1], "after");
  EXPECT_EQ(c->listsQueued(), 3u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A roster is state as a list is, with versions on top: an older snapshot
// never follows a newer one, and the roster an "enrolled" reply carries is
// never the last one read when a newer one was given.
TEST_F(ClientTest, RostersAreStateOrderedByVersion)
{
  LogCapture log;
  auto c = std::make_shared<Client>(*hub);

  c->trySendRoster(text("R1"), 1);
  c->trySendList(text("L1"));
  c->trySendRoster(text("R3"), 3);
  c->trySendRoster(text("R2"), 2); // built earlier, queued later: ignored
  c->trySend(text("a"));
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"R3", "L1", "a"}));
  c->trySendRoster(text("R3 again"), 3);
  EXPECT_TRUE(c->drain().empty());

  // The reply goes where replies go; a roster waiting ahead of it moves
  // behind it, and the newer of the two rosters is the one sent.
  c->trySendRoster(text("R4"), 4);
  c->trySendList(text("L2"));
  c->trySendEnrolled(text("E5"), text("R5"), 5);
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"L2", "E5", "R5"}));
  c->trySendRoster(text("R7"), 7);
  c->trySendEnrolled(text("E6"), text("R6"), 6);
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"E6", "R7"}));
  // Read already, and newer than the reply's: given again after it.
  c->trySendEnrolled(text("E6b"), text("R6"), 6);
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"E6b", "R7"}));

  // A full ring drops the reply with its line; the newer roster still waits
  // beside the ring, ahead of anything offered once a place frees, and
  // takes no message's place.
  for (std::size_t i = 0; i < sendQueueSize; ++i)
    c->trySend(text("m" + std::to_string(i)));
  c->trySendEnrolled(text("E8"), text("R8"), 8);
  c->trySendList(text("L3"));
  EXPECT_EQ(log.lines().size(), 1u);
  // Two places free, one for each waiting kind, then one for "after".
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(*c->tryPop(), "m" + std::to_string(i));
  EXPECT_TRUE(c->trySend(text("after")));
  auto rest = strings(c->drain());
  ASSERT_EQ(rest.size(), sendQueueSize);
  EXPECT_EQ(rest[sendQueueSize - 4], "m" + std::to_string(sendQueueSize - 1));
  EXPECT_EQ(std::set<std::string>(rest.end() - 3, rest.end() - 1), (std::set<std::string>{"R8", "L3"}));
  EXPECT_EQ(rest.back(), "after");

  // Leaving the wallet: its waiting roster goes, and versions start again.
  c->trySend(text("b"));
  c->trySendRoster(text("R9"), 9);
  c->trySend(text("c"));
  c->forgetRoster();
  c->trySendRoster(text("other wallet R1"), 1);
  EXPECT_EQ(strings(c->drain()), (std::vector<std::string>{"b", "c", "other wallet R1"}));
}

TEST_F(ClientTest, CloseIsStickyAndSendStillWorksAfterIt)
{
  auto c = std::make_shared<Client>(*hub);
  EXPECT_FALSE(c->isDone());
  c->close();
  c->close();
  EXPECT_TRUE(c->isDone());
  EXPECT_TRUE(c->trySend(text("late")));
  EXPECT_EQ(c->drain().size(), 1u);
}

TEST_F(ClientTest, OneEncodingIsSharedByAllRecipients)
{
  auto a = std::make_shared<Client>(*hub);
  auto b = std::make_shared<Client>(*hub);
  auto m = text(R"({"type":"peers","peers":[]})");
  a->trySend(m);
  b->trySend(m);
  EXPECT_EQ(a->tryPop().get(), m.get());
  EXPECT_EQ(b->tryPop().get(), m.get());
}

// A write loop in miniature: what it sees, in order, until done.
asio::awaitable<void> drainUntilDone(std::shared_ptr<Client> c, std::vector<std::string>* seen, int* closes)
{
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  for (;;)
  {
    if (Message m = c->tryPop())
    {
      seen->push_back(*m);
      continue;
    }
    if (c->isDone())
    {
      ++*closes;
      co_return;
    }
    if (std::chrono::steady_clock::now() > giveUp)
      co_return;
    co_await c->asyncWaitForWork(giveUp, asio::as_tuple(asio::use_awaitable));
  }
}

TEST_F(ClientTest, WriteLoopWakesForMessagesFromOtherThreadsAndForClose)
{
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  auto c = std::make_shared<Client>(*hub, strand);
  std::vector<std::string> seen;
  int closes = 0;
  asio::co_spawn(strand, drainUntilDone(c, &seen, &closes), [](std::exception_ptr e) {
    if (e)
      std::rethrow_exception(e);
  });
  std::thread producer([c] {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 200; ++i)
    {
      while (!c->trySend(text(std::to_string(i))) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
      if (i % 50 == 0)
        std::this_thread::sleep_for(2ms);
    }
    c->close();
    c->close();
  });
  ioc.run_for(15s);
  producer.join();
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(seen.size(), 200u);
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], std::to_string(i));
}

TEST_F(ClientTest, WaitForWorkEndsAtTheDeadline)
{
  asio::io_context ioc;
  auto c = std::make_shared<Client>(*hub, ioc.get_executor());
  const auto start = std::chrono::steady_clock::now();
  bool woke = false;
  c->asyncWaitForWork(start + 30ms, [&](boost::system::error_code) { woke = true; });
  ioc.run_for(5s);
  EXPECT_TRUE(woke);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

} // namespace
} // namespace hub::signaling
