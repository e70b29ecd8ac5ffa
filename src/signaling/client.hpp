#pragma once
// One connected signaling client: its registration fields, its bounded send
// queue and its close signal. Other tasks talk to a client only by queueing
// encoded messages or asking it to close; only its write loop touches the
// socket.

#include "signaling/message.hpp"
#include "signaling/outbound.hpp"
#include "walletauth/walletauth.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::signaling {

class Hub;

/// What a register message sets on its client, apart from the wallet.
struct Registration
{
  std::string id;
  std::string role;
  std::string name;
  std::string platform;
  std::string version;
};

/// Capacity of a client's send queue, in messages.
inline constexpr std::size_t sendQueueSize = 32;

/// One encoded outbound message. Immutable once made, so the same bytes can
/// be queued to any number of clients without copying.
using Message = std::shared_ptr<const std::string>;

/// Threads:
///  - trySend, sendJSON, close, isDone: any thread, never block (a short
///    internal mutex guards the queue).
///  - tryPop, asyncWaitForWork: the write loop only, on the executor given
///    at construction.
///  - handle and the registration fields: see below.
///
/// Always owned by a std::shared_ptr (the hub keeps registered clients alive
/// through it); make one with std::make_shared.
class Client : public std::enable_shared_from_this<Client>
{
public:
  using executor_type = boost::asio::any_io_executor;

  /// A client whose write loop runs on `ex` (the connection's strand). The
  /// wake-ups of asyncWaitForWork are posted to `ex`, so the write loop must
  /// run there and nowhere else.
  Client(Hub& hub, executor_type ex);
  /// A client without a connection (tests, benchmarks): messages stay in the
  /// queue until tryPop or drain takes them.
  explicit Client(Hub& hub);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  Hub& hub;

  // ---- Any thread.

  /// Queues `m` when fewer than sendQueueSize messages wait and its frame
  /// fits in the client's outbound budget; otherwise drops it and logs
  /// "signaling: send buffer full for {quoted id}, dropping message".
  /// Returns false when dropped. Never blocks; works the same after
  /// close. Reads `id` for the log line, so callers other than this client's
  /// read loop must hold the hub's lock (every such caller does).
  bool trySend(Message m);

  /// Queues a device list. A list is a snapshot, so at most one waits per
  /// client: a list still waiting (queued, not yet taken by the write loop)
  /// has its bytes replaced in place by `m`, which keeps its place in the
  /// order. When the queue is full and no list waits, `m` waits in a slot of
  /// its own and enters the queue as soon as the write loop frees a place,
  /// ahead of anything queued later. A list therefore never takes the place
  /// of another message, and is never dropped while the client is kept: a
  /// list that does not fit in the outbound budget (a client that has not
  /// read megabytes of what it was sent) cannot be kept current, so the
  /// client is closed with 1008, logging the full-queue line. Same threads
  /// as trySend.
  void trySendList(Message m);

  /// Queues a mesh roster ("peers") of version `rosterVersion` of the client's
  /// wallet. A roster is state exactly as a device list is: at most one
  /// waits, a newer one takes its place in the queue, it is never dropped
  /// and never takes the place of another message. A version no newer than
  /// one this client was already given is ignored, so rosters built
  /// concurrently cannot leave an older one last. One that does not fit in
  /// the outbound budget closes the client with 1008, as a list does. Same
  /// threads as trySend.
  void trySendRoster(Message m, std::uint64_t rosterVersion);

  /// Queues `reply` (an "enrolled" answer carrying roster `rosterVersion`) as
  /// trySend does, then the newest roster this client has been given, moved
  /// behind the reply if it was still waiting ahead of it: the last roster
  /// the client reads is never older than one it read before. `roster` is
  /// the "peers" form of the reply's roster. Same threads as trySend.
  void trySendEnrolled(Message reply, Message roster, std::uint64_t rosterVersion);

  /// Forgets the rosters of the wallet the client is leaving: a waiting one
  /// leaves the queue, and the next wallet's versions start afresh. Called
  /// with the hub's lock held for writing, when the registration changes.
  void forgetRoster();

  /// Encodes `record` and queues it with trySend.
  template <class Record> void sendJSON(const Record& record)
  {
    trySend(std::make_shared<const std::string>(marshal(record)));
  }

  /// Fires `done` the first time; later calls do nothing. Does not touch the
  /// socket: the write loop sees `done`, sends its Close frame with `code`
  /// (1000 unless the hub is going away) and ends.
  void close(std::uint16_t code = 1000);

  /// The status the write loop's Close frame carries.
  std::uint16_t closeCode() const noexcept { return closeCode_.load(std::memory_order_acquire); }

  /// What the hub holds for this client's outbound bytes. The queue charges
  /// each message's frame while it waits; the write-behind layer charges
  /// what it holds until the transport has taken it. Keeps the client alive.
  std::shared_ptr<OutboundBudget> outboundBudget() { return {shared_from_this(), &budget_}; }

  /// Whether close has been called. Sticky.
  bool isDone() const noexcept { return done_.load(std::memory_order_acquire); }

  // ---- Write loop only.

  /// The oldest queued message, or nullptr when the queue is empty.
  Message tryPop();

  /// Every queued message, oldest first, emptying the queue. For tests.
  std::vector<Message> drain();

  /// How many lists entered the queue rather than replacing a waiting one,
  /// since the client was made. For tests and benchmarks.
  std::size_t listsQueued() const;

  /// Completes when a message is queued, `done` has fired, or `deadline`
  /// passes, whichever is first; at once when a message or `done` is already
  /// there. May also complete early for no reason: callers re-check isDone,
  /// tryPop and the clock after every wake-up. The completion's error_code is
  /// meaningless (operation_aborted for a wake-up) and should be ignored, e.g.
  ///   co_await c->asyncWaitForWork(nextPing, asio::as_tuple(asio::use_awaitable));
  /// Must be called on the client's executor; only one wait at a time.
  /// Unavailable (asserts) on a client made without an executor.
  template <class Token> auto asyncWaitForWork(std::chrono::steady_clock::time_point deadline, Token&& token)
  {
    armWake(deadline);
    return wake_->async_wait(std::forward<Token>(token));
  }

  // ---- Read loop only.

  /// The dispatcher: does all the work of one decoded message, replies
  /// included, before it returns (apart from the ICE list, when the hub
  /// hands those to an executor).
  /// Called by the client's read loop, one message at a time.
  void handle(const Inbound& msg);

  // ---- Registration fields. Written only by this client's read loop,
  // through Hub::setRegistration, which takes the hub's lock for
  // writing; any other task reads them only while holding the hub's
  // lock. `nonce` and `authed` are touched by the read loop alone.
  std::string id;
  std::string role;
  std::string name;
  std::string platform;
  std::string version;
  std::string wallet;
  std::optional<walletauth::Nonce> nonce;
  bool authed = false;
  std::chrono::system_clock::time_point since{}; // epoch = never registered

private:
  // One handler per inbound type, chosen from a table by handle.
  void onRegister(const Inbound& msg);
  void onAuth(const Inbound& msg);
  void onList(const Inbound& msg);
  void onRelay(const Inbound& msg);
  void onGroup(const Inbound& msg);
  void onEnroll(const Inbound& msg);
  // What a register or a good auth ends with: listed, confirmed, ICE queued.
  void admit();

  static constexpr std::size_t noSlot = sendQueueSize;

  // A message that is state (a device list, a roster): at most one of each
  // kind waits.
  struct StateSlot
  {
    std::size_t slot = noSlot; // where in the ring it waits, or noSlot
    Message overflow;          // one that found the ring full; it goes in at the first free place
    std::size_t queued = 0;    // how many entered the queue rather than replacing one
  };

  // What offering a piece of state did: queued it (waking the write loop
  // when the queue was empty), or found it would not fit in the budget.
  enum class Offer
  {
    Queued,
    Woke,
    TooBig
  };
  void logFull() const;
  void stateDidNotFit();
  void armWake(std::chrono::steady_clock::time_point deadline);
  void wake();
  // With queueMu_ held; the queue has room.
  void pushLocked(Message m);
  // With queueMu_ held: replaces the waiting one of its kind or queues `m`,
  // charging the budget; TooBig changes nothing.
  Offer offerStateLocked(StateSlot& s, Message m);
  // With queueMu_ held: takes the message at ring index `at` out, closing
  // the gap.
  void eraseLocked(std::size_t at);

  // A fixed ring rather than a deque: queueing allocates at most the ring,
  // once per burst. Most clients are idle most of the time, so the ring
  // exists only from the first message queued until the write loop finds
  // the queue empty.
  using Ring = std::array<Message, sendQueueSize>;
  mutable std::mutex queueMu_;
  std::unique_ptr<Ring> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  StateSlot list_;
  StateSlot roster_;
  // The newest roster this client was given, and its version.
  std::uint64_t rosterVersion_ = 0;
  Message rosterLast_;
  OutboundBudget budget_;

  std::atomic<bool> done_{false};
  std::atomic<std::uint16_t> closeCode_{1000};
  executor_type ex_;
  // Exists only with an executor; touched only on it.
  std::optional<boost::asio::steady_timer> wake_;
};

} // namespace hub::signaling
