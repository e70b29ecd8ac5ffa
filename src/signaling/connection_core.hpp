#pragma once
// The rules of one WebSocket connection, with no I/O: when to ping, which
// deadline ends the connection, what the write loop does next and in what
// order, how the close handshake goes. The socket loops (connection.cpp) feed
// it events with the clock's `now` and carry out what it answers, so every
// rule can be tested with a fake clock, in microseconds.

#include "signaling/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hub::signaling {

/// The connection's clocks. The hub runs with the defaults (apart from
/// registerTimeout, an option); tests shorten them.
struct Timings
{
  using Duration = std::chrono::steady_clock::duration;
  /// How long the read side waits for the next pong (or the first, counted
  /// from the opening). Only pongs move this deadline.
  Duration pongWait = std::chrono::seconds(60);
  /// Interval of the write loop's pings; must be shorter than pongWait.
  Duration pingPeriod = std::chrono::seconds(54);
  /// Time allowed for each single write of the write loop.
  Duration writeWait = std::chrono::seconds(10);
  /// Time from the opening to the client's entry into the registry (register,
  /// and auth when wallet authentication is on); past it the client is closed
  /// with 1008. A client that answers pings must still register. Duration::max()
  /// is no limit. Once in, the pong deadline alone keeps the client.
  Duration registerTimeout = std::chrono::seconds(30);
};

/// What one batch of the write loop may frame into the write-behind layer
/// before it waits for the transport: about a socket buffer's worth (the
/// batch stops once this much is pending) and at most sendQueueSize messages.
inline constexpr std::size_t batchBytes = 64 * 1024;

/// Threads: one, the connection's executor; every call passes `now` from one
/// steady clock. Never throws.
class ConnectionCore
{
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// A connection whose opening handshake completed at `opened`: the pong
  /// and registration deadlines start there, and the first ping is due one
  /// pingPeriod later.
  ConnectionCore(const Timings& timings, TimePoint opened) noexcept;

  // ---- Read side.

  /// A pong arrived, solicited or not: the read deadline moves to now plus
  /// pongWait. Nothing else moves it.
  void pong(TimePoint now) noexcept;

  /// The client has entered the registry; the registration deadline is gone
  /// for good, whatever the client does later.
  void admitted() noexcept;

  /// The peer's Close has arrived with `code` (0: none, read as 1005). From
  /// here nothing of ours may follow the stream's echo, and the caller takes
  /// the client out of the registry at once. Returns whether the Close is
  /// worth a log line: any status but 1000 and 1001.
  bool peerClose(std::uint16_t code) noexcept;
  bool peerClosed() const noexcept { return peerClosed_; }

  struct ReadEnd
  {
    /// The status of the client's close: 1009 for too many fragments, else 1000.
    std::uint16_t closeCode;
    /// Whether the read loop closes the socket now. Not when the write loop
    /// must still send the stream's Close for it (too many fragments).
    bool closeSocket;
  };
  /// The read loop has ended. `tooManyFragments`: the layer under the stream
  /// failed the read, so the stream can no longer write its own Close.
  ReadEnd readEnded(bool tooManyFragments) noexcept;

  // ---- Write loop.

  enum class Write
  {
    Ping,     // send a ping with an empty payload
    Batch,    // frame up to `messages` queued messages (and batchBytes)
    Close,    // the stream's Close with the client's close code
    Teardown, // our own Close frame, then the transport's teardown
    Stop,     // end the loop
  };
  struct WriteStep
  {
    Write kind;
    std::size_t messages = 0;
    /// For a Batch that took nothing: wait for work until then.
    /// TimePoint::min(): do not wait, ask again.
    TimePoint idleUntil = TimePoint::min();
  };

  /// What the write loop does next, `done` being the client's close signal.
  /// Order: a due ping comes before messages (a client whose queue never
  /// empties still gets its pings); once `done`, what was queued goes out, up
  /// to sendQueueSize messages so that a producer that never stops cannot
  /// hold the Close back, then the Close, then Stop; after the peer's Close,
  /// Stop at once.
  WriteStep nextWrite(TimePoint now, bool done) noexcept;

  /// How many messages the last Batch took.
  void took(std::size_t messages) noexcept;

  /// A write (a batch's drain, a ping, the Close) has started, and must end
  /// within writeWait.
  void writeStarted(TimePoint now) noexcept;
  void writeFinished() noexcept;
  void writeEnded() noexcept;

  // ---- Watchdog: one timer for every deadline.

  /// The earliest deadline still running; TimePoint::max() when none is.
  TimePoint deadline() const noexcept;

  enum class Expiry
  {
    None,
    CloseSocket, // the pong or write deadline passed: end the connection now
    CloseClient, // the registration deadline passed: close the client with 1008
  };
  /// What the deadlines due at `now` call for. After CloseSocket no deadline
  /// runs any more.
  Expiry expire(TimePoint now) noexcept;

  /// Both loops have ended.
  bool finished() const noexcept { return readEnded_ && writeEnded_; }

private:
  enum class Phase
  {
    Open,
    Flushing, // done: the last of the queue goes out
    Closing,  // the Close is next
    Ended,
  };

  Timings timings_;
  TimePoint readDeadline_;
  TimePoint registerDeadline_;
  TimePoint nextPing_;
  TimePoint writeDeadline_ = TimePoint::max();
  std::size_t finalLeft_ = 0;
  Phase phase_ = Phase::Open;
  bool writing_ = false;
  bool admitted_ = false;
  bool peerClosed_ = false;
  bool streamFailed_ = false;
  bool socketClosed_ = false;
  bool readEnded_ = false;
  bool writeEnded_ = false;
};

} // namespace hub::signaling
