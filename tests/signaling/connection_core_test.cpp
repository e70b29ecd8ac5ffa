/*
 * Drives a ConnectionCore by hand, passing the time into its calls, so that microsecond timings
 * are tested exactly, without sockets, threads or sleeps. One half plays the write loop: nextWrite
 * names the next step, and took reports how many messages a Batch really delivered. The other half
 * plays the watchdog: events such as pongs and writes move the deadlines, which expire and
 * deadline then report. These calls change the core's state, so their order matters and every
 * scenario starts with a new core.
 */
#include "signaling/connection_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hub::signaling {
namespace {

using namespace std::chrono_literals;
using Core = ConnectionCore;
using Write = Core::Write;
using Expiry = Core::Expiry;
using TimePoint = Core::TimePoint;

// A fake clock: microseconds after an arbitrary opening.
const TimePoint t0 = TimePoint{} + 1000h;
TimePoint at(std::chrono::microseconds us)
{
  return t0 + us;
}

// Kept apart on purpose: registration runs out at 300us, the first ping falls due at 540us and the
// pong deadline at 600us, so an expected time shows which rule produced it.
const Timings fast{.pongWait = 600us, .pingPeriod = 540us, .writeWait = 100us, .registerTimeout = 300us};

TEST(ConnectionCoreTest, PingsComeOnATickerAndBeforeMessages)
{
  Core core(fast, t0);
  // Before the first tick: batches of up to a queue's worth, idle until the tick.
  auto step = core.nextWrite(at(10us), false);
  EXPECT_EQ(step.kind, Write::Batch);
  EXPECT_EQ(step.messages, sendQueueSize);
  EXPECT_EQ(step.idleUntil, at(540us));
  core.took(sendQueueSize);
  // Due: the ping comes first although the queue never empties.
  EXPECT_EQ(core.nextWrite(at(540us), false).kind, Write::Ping);
  // Answering Ping already moved the ticker on, so the same tick is not reported twice.
  EXPECT_EQ(core.nextWrite(at(541us), false).kind, Write::Batch);
  // A late ping keeps the ticker's phase...
  EXPECT_EQ(core.nextWrite(at(1100us), false).kind, Write::Ping);
  // The ping at 1100us was 20us late for the tick at 1080us; the next stays at 3 * 540 = 1620us,
  // not 1100 + 540 = 1640us.
  EXPECT_EQ(core.nextWrite(at(1101us), false).idleUntil, at(1620us));
  // ...unless the loop fell a whole period behind.
  EXPECT_EQ(core.nextWrite(at(3000us), false).kind, Write::Ping);
  // The ticks at 1620, 2160 and 2700us were all missed, yet only one ping makes up for them.
  EXPECT_EQ(core.nextWrite(at(3000us), false).kind, Write::Batch);
  // The ticker restarts from the late ping: 3000 + 540 = 3540us, where the old phase would give
  // 3240us.
  EXPECT_EQ(core.nextWrite(at(3001us), false).idleUntil, at(3540us));
}

TEST(ConnectionCoreTest, CloseFollowsWhatWasQueuedUpToAQueuesWorth)
{
  struct Case
  {
    const char* what;
    std::vector<std::size_t> batches; // what each Batch takes
    std::size_t closeAfter;           // Batches asked for before the Close
  };
  // In the third case the first Batch allows 32 and takes 20, the second allows the remaining 12
  // and takes them, and the Close follows; the 99 is never asked for. Taking nothing ends the
  // draining early, as in the second case, where 27 places are still left.
  const std::vector<Case> cases = {
      {"empty queue", {0}, 1},
      {"one batch, then nothing", {5, 0}, 2},
      {"a producer that never stops", {20, 12, 99}, 2},
      {"exactly a queue's worth", {32}, 1},
  };
  for (const auto& c : cases)
  {
    Core core(fast, t0);
    std::size_t asked = 0;
    std::size_t left = sendQueueSize;
    for (;;)
    {
      // No ping once done, even when one is due.
      auto step = core.nextWrite(at(5000us), true);
      if (step.kind != Write::Batch)
      {
        EXPECT_EQ(step.kind, Write::Close) << c.what;
        break;
      }
      EXPECT_EQ(step.messages, left) << c.what;
      EXPECT_EQ(step.idleUntil, TimePoint::min()) << c.what << ": never waits once done";
      // Guards the index below, and ends the loop if the core keeps asking for Batches.
      ASSERT_LT(asked, c.batches.size()) << c.what;
      auto taken = std::min(c.batches[asked++], step.messages);
      left -= taken;
      core.took(taken);
    }
    EXPECT_EQ(asked, c.closeAfter) << c.what;
    // The Close is handed out once; asking again only stops the loop.
    EXPECT_EQ(core.nextWrite(at(5001us), true).kind, Write::Stop) << c.what;
  }
}

TEST(ConnectionCoreTest, NothingOfOursFollowsThePeersClose)
{
  Core core(fast, t0);
  EXPECT_FALSE(core.peerClosed());
  EXPECT_FALSE(core.peerClose(1000));
  EXPECT_TRUE(core.peerClosed());
  // The ping has been due since 540us and done is true, so both would otherwise have a claim here.
  EXPECT_EQ(core.nextWrite(at(600us), true).kind, Write::Stop) << "not even a due ping or the Close";
  EXPECT_EQ(core.nextWrite(at(601us), false).kind, Write::Stop);
}

TEST(ConnectionCoreTest, OnlyUnusualPeerClosesAreWorthALine)
{
  const std::vector<std::pair<std::uint16_t, bool>> cases = {{1000, false}, {1001, false}, {0, true},
                                                             {1002, true},  {1011, true},  {4000, true}};
  for (auto [code, logged] : cases)
  {
    Core core(fast, t0);
    EXPECT_EQ(core.peerClose(code), logged) << code;
  }
}

TEST(ConnectionCoreTest, TooManyFragmentsIsAnsweredByTheWriteLoop)
{
  Core core(fast, t0);
  auto end = core.readEnded(true);
  EXPECT_EQ(end.closeCode, 1009);
  EXPECT_FALSE(end.closeSocket) << "the write loop still owes the Close";
  core.writeStarted(at(10us));
  EXPECT_EQ(core.nextWrite(at(10us), true).kind, Write::Batch);
  core.took(0);
  // Same path as an ordinary ending, but the last step is Teardown in place of Close.
  EXPECT_EQ(core.nextWrite(at(10us), true).kind, Write::Teardown);

  Core plain(fast, t0);
  end = plain.readEnded(false);
  EXPECT_EQ(end.closeCode, 1000);
  EXPECT_TRUE(end.closeSocket);
  // An empty take before done is seen must not count as the end of draining. If it did, the next
  // call would already return the Close and the last one Stop.
  plain.took(0);
  plain.nextWrite(at(10us), true);
  plain.took(0);
  EXPECT_EQ(plain.nextWrite(at(10us), true).kind, Write::Close);
}

// The deadlines, as the one watchdog timer sees them: at each moment, the
// next deadline it would arm and what expires.
TEST(ConnectionCoreTest, Deadlines)
{
  enum Event
  {
    Pong,
    Admit,
    WriteStart,
    WriteEnd,
    ReadEnd,
    WriteLoopEnd,
    Check, // expire(now) only
  };
  struct Step
  {
    std::chrono::microseconds now;
    Event event;
    Expiry expect;       // what expire(now) says after the event
    TimePoint nextAfter; // deadline() after that
  };
  const TimePoint none = TimePoint::max();
  struct Case
  {
    const char* what;
    Timings timings;
    std::vector<Step> steps;
  };
  Timings noRegister = fast;
  // The maximum duration stands for no limit, which leaves the pong deadline at 600us as the first
  // one.
  noRegister.registerTimeout = Timings::Duration::max();
  const std::vector<Case> cases = {
      {"registration deadline first, asked once, then the pong deadline",
       fast,
       {{0us, Check, Expiry::None, at(300us)},
        {299us, Check, Expiry::None, at(300us)},
        {300us, Check, Expiry::CloseClient, at(600us)},
        {301us, Check, Expiry::None, at(600us)},
        {600us, Check, Expiry::CloseSocket, none},
        {700us, Check, Expiry::None, none}}},
      {"admitted in time",
       fast,
       {{100us, Admit, Expiry::None, at(600us)}, {300us, Check, Expiry::None, at(600us)}}},
      {"no registration limit", noRegister, {{0us, Check, Expiry::None, at(600us)}}},
      {"only pongs move the read deadline",
       noRegister,
       {{500us, Pong, Expiry::None, at(1100us)},
        {1000us, WriteStart, Expiry::None, at(1100us)},
        {1050us, WriteEnd, Expiry::None, at(1100us)},
        {1100us, Check, Expiry::CloseSocket, none}}},
      {"a write must end within writeWait",
       noRegister,
       {{10us, WriteStart, Expiry::None, at(110us)},
        {109us, Check, Expiry::None, at(110us)},
        {110us, Check, Expiry::CloseSocket, none}}},
      {"an ended write leaves no deadline",
       noRegister,
       {{10us, WriteStart, Expiry::None, at(110us)},
        {50us, WriteEnd, Expiry::None, at(600us)},
        {110us, Check, Expiry::None, at(600us)}}},
      {"after the read loop, only the write deadline runs",
       fast,
       {{10us, ReadEnd, Expiry::None, none},
        {20us, WriteStart, Expiry::None, at(120us)},
        {120us, Check, Expiry::CloseSocket, none}}},
      {"both loops ended: nothing runs",
       fast,
       {{10us, ReadEnd, Expiry::None, none},
        {20us, WriteStart, Expiry::None, at(120us)},
        {30us, WriteLoopEnd, Expiry::None, none},
        {5000us, Check, Expiry::None, none}}},
  };
  for (const auto& c : cases)
  {
    // Steps build on each other within a case: the registration expiry at 300us, for instance, is
    // reported once and is gone at 301us.
    Core core(c.timings, t0);
    for (const auto& s : c.steps)
    {
      auto now = at(s.now);
      switch (s.event)
      {
      case Pong:
        core.pong(now);
        break;
      case Admit:
        core.admitted();
        break;
      case WriteStart:
        core.writeStarted(now);
        break;
      // Ends a single write and clears its deadline; writeEnded below ends the whole write loop.
      case WriteEnd:
        core.writeFinished();
        break;
      case ReadEnd:
        core.readEnded(false);
        break;
      case WriteLoopEnd:
        core.writeEnded();
        break;
      case Check:
        break;
      }
      // Must run before deadline(), because reporting an expiry also retires it: at 300us the next
      // deadline becomes 600us only after this call.
      EXPECT_EQ(core.expire(now), s.expect) << c.what << " at " << s.now.count() << "us";
      EXPECT_EQ(core.deadline(), s.nextAfter) << c.what << " at " << s.now.count() << "us";
    }
  }
}

TEST(ConnectionCoreTest, FinishedOnceBothLoopsEnded)
{
  Core core(fast, t0);
  EXPECT_FALSE(core.finished());
  core.readEnded(false);
  EXPECT_FALSE(core.finished());
  core.writeEnded();
  EXPECT_TRUE(core.finished());
  // Stop is returned even though done is false, since the write loop has already ended.
  EXPECT_EQ(core.nextWrite(at(10us), false).kind, Write::Stop);
}

} // namespace
} // namespace hub::signaling
