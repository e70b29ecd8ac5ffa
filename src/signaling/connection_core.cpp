/*
 * Decides, from event calls and the time passed in, what the write loop does next and when the
 * connection must end. Writing moves through the phases Open, Flushing, Closing and Ended, and
 * nextWrite and took drive the changes between them. The read side reports pongs, admission, the
 * peer's Close and its own end, which shape both the write steps and the deadlines. The caller
 * arms a timer at deadline() and passes its firing to expire().
 */
#include "signaling/connection_core.hpp"

#include <algorithm>

namespace hub::signaling {

namespace {

using TimePoint = ConnectionCore::TimePoint;

// now + d, or max() when that is beyond the clock's range (no limit).
TimePoint after(TimePoint now, Timings::Duration d) noexcept
{
  // Compares against the room left, since now + d could overflow: Duration::max() on a running
  // clock gives max().
  return d >= TimePoint::max() - now ? TimePoint::max() : now + d;
}

} // namespace

ConnectionCore::ConnectionCore(const Timings& timings, TimePoint opened) noexcept
    : timings_(timings), readDeadline_(after(opened, timings.pongWait)),
      registerDeadline_(after(opened, timings.registerTimeout)), nextPing_(after(opened, timings.pingPeriod))
{}

void ConnectionCore::pong(TimePoint now) noexcept
{
  readDeadline_ = after(now, timings_.pongWait);
}

void ConnectionCore::admitted() noexcept
{
  admitted_ = true;
}

bool ConnectionCore::peerClose(std::uint16_t code) noexcept
{
  peerClosed_ = true;
  return code != 1000 && code != 1001;
}

ConnectionCore::ReadEnd ConnectionCore::readEnded(bool tooManyFragments) noexcept
{
  readEnded_ = true;
  streamFailed_ = tooManyFragments;
  return tooManyFragments ? ReadEnd{1009, false} : ReadEnd{1000, true};
}

ConnectionCore::WriteStep ConnectionCore::nextWrite(TimePoint now, bool done) noexcept
{
  if (phase_ == Phase::Ended)
    return {Write::Stop};
  if (peerClosed_)
  {
    phase_ = Phase::Ended;
    return {Write::Stop};
  }
  if (done && phase_ == Phase::Open)
  {
    phase_ = Phase::Flushing;
    finalLeft_ = sendQueueSize;
  }
  switch (phase_)
  {
  case Phase::Open:
    if (now >= nextPing_)
    {
      // A ticker: the next tick is one period after this one, not after the
      // moment this ping goes out, unless the loop fell a whole period behind.
      nextPing_ = after(nextPing_, timings_.pingPeriod);
      // With a 54 s period, a ping due at 54 s but asked for at 110 s gives 108 s, already past;
      // the next becomes 164 s, so missed ticks cause no burst.
      if (nextPing_ <= now)
        nextPing_ = after(now, timings_.pingPeriod);
      return {Write::Ping};
    }
    return {Write::Batch, sendQueueSize, nextPing_};
  case Phase::Flushing:
    // idleUntil stays min(), so an empty queue leads straight to took(0) and the Close instead of
    // a wait.
    return {Write::Batch, finalLeft_};
  case Phase::Closing:
    phase_ = Phase::Ended;
    return {streamFailed_ ? Write::Teardown : Write::Close};
  case Phase::Ended:
    break;
  }
  return {Write::Stop};
}

void ConnectionCore::took(std::size_t messages) noexcept
{
  if (phase_ != Phase::Flushing)
    return;
  // The clamp keeps the unsigned count from wrapping below zero.
  finalLeft_ -= std::min(messages, finalLeft_);
  if (messages == 0 || finalLeft_ == 0)
    phase_ = Phase::Closing;
}

void ConnectionCore::writeStarted(TimePoint now) noexcept
{
  writing_ = true;
  writeDeadline_ = after(now, timings_.writeWait);
}

void ConnectionCore::writeFinished() noexcept
{
  writing_ = false;
  writeDeadline_ = TimePoint::max();
}

void ConnectionCore::writeEnded() noexcept
{
  writeFinished();
  writeEnded_ = true;
  phase_ = Phase::Ended;
}

TimePoint ConnectionCore::deadline() const noexcept
{
  if (finished() || socketClosed_)
    return TimePoint::max();
  TimePoint d = writeDeadline_;
  if (!readEnded_)
  {
    // Once reading has ended, only a write in progress can still time out.
    d = std::min(d, readDeadline_);
    if (!admitted_)
      d = std::min(d, registerDeadline_);
  }
  return d;
}

ConnectionCore::Expiry ConnectionCore::expire(TimePoint now) noexcept
{
  if (finished() || socketClosed_)
    return Expiry::None;
  if ((writing_ && now >= writeDeadline_) || (!readEnded_ && now >= readDeadline_))
  {
    // Latched so that deadline() returns max() and the watchdog is not re-armed at a moment
    // already past.
    socketClosed_ = true;
    return Expiry::CloseSocket;
  }
  if (!readEnded_ && !admitted_ && now >= registerDeadline_)
  {
    // Asked once; the close itself runs under the write deadline.
    registerDeadline_ = TimePoint::max();
    return Expiry::CloseClient;
  }
  return Expiry::None;
}

} // namespace hub::signaling
