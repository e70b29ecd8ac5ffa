#include "signaling/client.hpp"

#include "signaling/hub.hpp"

#include "common/logger.hpp"
#include "common/quote.hpp"
#include "signaling/counters.hpp"

#include <boost/asio/post.hpp>

#include <cassert>

namespace hub::signaling {

Client::Client(Hub& h, executor_type ex) : hub(h), ex_(std::move(ex))
{
  if (ex_)
    wake_.emplace(ex_, std::chrono::steady_clock::time_point::max());
  hub.opened(*this);
}

Client::Client(Hub& h) : hub(h)
{
  hub.opened(*this);
}

Client::~Client()
{
  hub.gone(*this);
}

void Client::pushLocked(Message m)
{
  if (!ring_)
    ring_ = std::make_unique<Ring>();
  (*ring_)[(head_ + count_) % sendQueueSize] = std::move(m);
  ++count_;
}

bool Client::trySend(Message m)
{
  bool wasEmpty = false;
  bool full = false;
  {
    std::lock_guard lock(queueMu_);
    if (count_ < sendQueueSize && budget_.tryTake(framedSize(m->size())))
    {
      wasEmpty = count_ == 0;
      pushLocked(std::move(m));
    }
    else
      full = true;
  }
  if (full)
  {
    counters().sendQueueDrops.add();
    logFull();
    return false;
  }
  // The write loop drains the queue before it waits, so only a message that
  // finds the queue empty can find it asleep.
  if (wasEmpty)
    wake();
  return true;
}

void Client::logFull() const
{
  common::logf("signaling: send buffer full for {}, dropping message", common::quote(common::clip(id)));
}

Client::Offer Client::offerStateLocked(StateSlot& s, Message m)
{
  const std::size_t size = framedSize(m->size());
  Message* waiting = s.slot != noSlot ? &(*ring_)[s.slot] : s.overflow ? &s.overflow : nullptr;
  if (waiting)
  {
    // The newer state takes the older one's bytes as well as its place.
    const std::size_t old = framedSize((*waiting)->size());
    if (size > old && !budget_.tryTake(size - old))
      return Offer::TooBig;
    if (size < old)
      budget_.give(old - size);
    *waiting = std::move(m);
    return Offer::Queued;
  }
  if (!budget_.tryTake(size))
    return Offer::TooBig;
  ++s.queued;
  if (count_ < sendQueueSize)
  {
    const bool wasEmpty = count_ == 0;
    s.slot = (head_ + count_) % sendQueueSize;
    pushLocked(std::move(m));
    return wasEmpty ? Offer::Woke : Offer::Queued;
  }
  s.overflow = std::move(m);
  return Offer::Queued;
}

void Client::eraseLocked(std::size_t at)
{
  budget_.give(framedSize((*ring_)[at]->size()));
  const std::size_t from = (at + sendQueueSize - head_) % sendQueueSize;
  for (std::size_t i = from; i + 1 < count_; ++i)
    (*ring_)[(head_ + i) % sendQueueSize] = std::move((*ring_)[(head_ + i + 1) % sendQueueSize]);
  (*ring_)[(head_ + count_ - 1) % sendQueueSize] = nullptr;
  --count_;
  for (StateSlot* s : {&list_, &roster_})
    if (s->slot != noSlot && (s->slot + sendQueueSize - head_) % sendQueueSize > from)
      s->slot = (s->slot + sendQueueSize - 1) % sendQueueSize;
}

void Client::stateDidNotFit()
{
  // State that cannot be kept current (a client that has not read megabytes
  // of what it was sent) is not kept stale either: the client goes.
  counters().sendQueueDrops.add();
  logFull();
  close(1008);
}

void Client::trySendList(Message m)
{
  Offer o;
  {
    std::lock_guard lock(queueMu_);
    o = offerStateLocked(list_, std::move(m));
  }
  if (o == Offer::TooBig)
    stateDidNotFit();
  else if (o == Offer::Woke)
    wake();
}

void Client::trySendRoster(Message m, std::uint64_t rosterVersion)
{
  Offer o;
  {
    std::lock_guard lock(queueMu_);
    if (rosterVersion <= rosterVersion_)
      return;
    rosterVersion_ = rosterVersion;
    rosterLast_ = m;
    o = offerStateLocked(roster_, std::move(m));
  }
  if (o == Offer::TooBig)
    stateDidNotFit();
  else if (o == Offer::Woke)
    wake();
}

void Client::trySendEnrolled(Message reply, Message roster, std::uint64_t rosterVersion)
{
  bool wasEmpty = false;
  bool full = false;
  Offer o = Offer::Queued;
  {
    std::lock_guard lock(queueMu_);
    full = count_ == sendQueueSize || !budget_.tryTake(framedSize(reply->size()));
    if (!full)
    {
      wasEmpty = count_ == 0;
      pushLocked(std::move(reply));
      // The reply carries a roster too: one still waiting ahead of it would
      // be read first and the reply's, maybe older, last.
      if (roster_.slot != noSlot)
      {
        eraseLocked(roster_.slot);
        roster_.slot = noSlot;
      }
    }
    const bool newer = rosterVersion > rosterVersion_;
    if (newer)
    {
      rosterVersion_ = rosterVersion;
      rosterLast_ = std::move(roster);
    }
    // Without the reply only a newer roster has anything to tell.
    if (rosterLast_ && (newer || !full))
      o = offerStateLocked(roster_, rosterLast_);
  }
  if (full)
  {
    counters().sendQueueDrops.add();
    logFull();
  }
  if (o == Offer::TooBig)
    stateDidNotFit();
  else if (wasEmpty || o == Offer::Woke)
    wake();
}

void Client::forgetRoster()
{
  std::lock_guard lock(queueMu_);
  if (roster_.slot != noSlot)
    eraseLocked(roster_.slot);
  if (roster_.overflow)
    budget_.give(framedSize(roster_.overflow->size()));
  roster_.slot = noSlot;
  roster_.overflow = nullptr;
  rosterVersion_ = 0;
  rosterLast_ = nullptr;
}

void Client::close(std::uint16_t code)
{
  if (isDone())
    return;
  closeCode_.store(code, std::memory_order_release);
  if (done_.exchange(true, std::memory_order_acq_rel))
    return;
  wake();
}

Message Client::tryPop()
{
  std::lock_guard lock(queueMu_);
  if (count_ == 0)
  {
    // The write loop is going idle.
    ring_.reset();
    return nullptr;
  }
  for (StateSlot* s : {&list_, &roster_})
    if (s->slot == head_)
      s->slot = noSlot;
  Message m = std::move((*ring_)[head_]);
  head_ = (head_ + 1) % sendQueueSize;
  --count_;
  // The write loop charges the frame again as it hands it to the transport.
  budget_.give(framedSize(m->size()));
  // Everything offered while the ring was full was dropped, apart from the
  // state that waited, so at the tail it keeps its place in the order. One
  // place is free: a second waiting kind goes in at the next.
  for (StateSlot* s : {&list_, &roster_})
    if (s->overflow)
    {
      s->slot = (head_ + count_) % sendQueueSize;
      pushLocked(std::move(s->overflow));
      s->overflow = nullptr;
      break;
    }
  return m;
}

std::size_t Client::listsQueued() const
{
  std::lock_guard lock(queueMu_);
  return list_.queued;
}

std::vector<Message> Client::drain()
{
  std::vector<Message> out;
  while (Message m = tryPop())
    out.push_back(std::move(m));
  return out;
}

void Client::armWake(std::chrono::steady_clock::time_point deadline)
{
  assert(wake_ && "asyncWaitForWork needs a client made with an executor");
  bool ready;
  {
    std::lock_guard lock(queueMu_);
    ready = count_ > 0 || isDone();
  }
  wake_->expires_at(ready ? std::chrono::steady_clock::time_point::min() : deadline);
}

void Client::wake()
{
  if (!ex_)
    return;
  // The timer may only be touched on its executor. A wake-up posted while the
  // write loop is between its check and its wait lands after the wait has
  // started, because both run on the same executor; a stale one only causes a
  // spurious return.
  std::weak_ptr<Client> weak = weak_from_this();
  boost::asio::post(ex_, [weak] {
    if (auto self = weak.lock())
      self->wake_->cancel();
  });
}

} // namespace hub::signaling

namespace hub::signaling {
namespace {

void sendError(Client& c, std::string_view text)
{
  c.sendJSON(ErrorMsg{"error", text});
}

void countAuth(AuthResult r)
{
  counters().walletAuth[static_cast<std::size_t>(r)].add();
}

} // namespace

void Client::handle(const Inbound& msg)
{
  using Handler = void (Client::*)(const Inbound&);
  using T = MessageType;
  struct Route
  {
    std::string_view type;
    Handler handler;
    T counted;
  };
  static constexpr Route table[] = {
      {"register", &Client::onRegister, T::Register},
      {"auth", &Client::onAuth, T::Auth},
      {"list", &Client::onList, T::List},
      {"data", &Client::onRelay, T::Data},
      {"signal", &Client::onRelay, T::Signal},
      {"group", &Client::onGroup, T::Group},
      {"enroll", &Client::onEnroll, T::Enroll},
  };
  auto& received = counters().received;
  for (const auto& [type, handler, counted] : table)
    if (msg.Type == type)
    {
      received[static_cast<std::size_t>(counted)].add();
      return (this->*handler)(msg);
    }
  received[static_cast<std::size_t>(T::Unknown)].add();
  sendError(*this, common::Error::wrap("unknown message type", msg.Type).text());
}

void Client::onRegister(const Inbound& msg)
{
  // Never leave the client listed while its fields change; Remove does
  // nothing when it is not in the registry.
  hub.Remove(*this);
  authed = false;
  Registration fields{msg.ID.empty() ? hub.newID() : msg.ID, msg.Role, msg.Name, msg.Platform, msg.Version};
  if (!hub.authRequired())
  {
    hub.setRegistration(*this, std::move(fields), msg.Wallet);
    authed = true;
    admit();
    return;
  }
  if (msg.Wallet.empty())
  {
    countAuth(AuthResult::NoWallet);
    hub.setRegistration(*this, std::move(fields), wallet);
    sendError(*this, "wallet required");
    return;
  }
  auto fresh = walletauth::NewNonce();
  if (!fresh)
  {
    countAuth(AuthResult::RandomFailure);
    hub.setRegistration(*this, std::move(fields), wallet);
    sendError(*this, "server error");
    return;
  }
  hub.setRegistration(*this, std::move(fields), msg.Wallet);
  nonce = *fresh;
  sendJSON(Challenge{walletauth::Base58Encode(*nonce)});
}

void Client::onAuth(const Inbound& msg)
{
  if (!nonce)
  {
    countAuth(AuthResult::NoChallenge);
    sendError(*this, "register before auth");
    return;
  }
  auto verified = walletauth::Verify(wallet, *nonce, msg.Signature);
  // One challenge, one answer: a wrong answer also spends it, so nothing
  // read after the failure, before the connection ends, can still enter.
  nonce.reset();
  if (!verified)
  {
    countAuth(verified.error().is(walletauth::ErrInvalidWallet()) ? AuthResult::InvalidWallet
                                                                  : AuthResult::BadSignature);
    common::logf("signaling: wallet auth failed for {}: {}", common::quote(common::clip(wallet)),
                 verified.error().text());
    sendError(*this, "wallet authentication failed");
    close();
    return;
  }
  countAuth(AuthResult::Ok);
  authed = true;
  admit();
}

void Client::admit()
{
  auto self = shared_from_this();
  if (!hub.Add(self))
    return; // the hub is draining: this client is told to go instead
  sendJSON(Registered{id});
  hub.sendICE(std::move(self));
}

void Client::onList(const Inbound&)
{
  if (hub.authRequired() && !authed)
  {
    sendError(*this, "authenticate before list");
    return;
  }
  // The answer is a list like any other: it replaces a list still waiting,
  // so that the last list the client reads stays the current one.
  trySendList(std::make_shared<const std::string>(hub.encodedDeviceList(wallet)));
}

void Client::onRelay(const Inbound& msg)
{
  if (!authed)
  {
    sendError(*this, "authenticate before " + msg.Type);
    return;
  }
  auto& counts = counters();
  if (!hub.relay(wallet, id, msg.To, msg.Type, msg.Data))
  {
    counts.peerOffline.add();
    sendJSON(ErrorMsg{"peer-offline", msg.To});
    return;
  }
  // Only "data" and "signal" reach here (the dispatch table).
  counts.relayed[static_cast<std::size_t>(msg.Type == "data" ? RelayedType::Data : RelayedType::Signal)]
      .add();
}

void Client::onGroup(const Inbound& msg)
{
  if (!authed)
  {
    sendError(*this, "authenticate before group");
    return;
  }
  if (msg.Targets.empty())
    return;
  const Message encoded = std::make_shared<const std::string>(marshal(Relayed{"data", id, msg.Data}));
  const std::uint64_t reached = hub.relayGroup(wallet, id, msg.Targets, encoded);
  counters().relayed[static_cast<std::size_t>(RelayedType::Group)].add(reached);
}

void Client::onEnroll(const Inbound& msg)
{
  if (!authed)
  {
    sendError(*this, "authenticate before enroll");
    return;
  }
  // Alone, the answer comes before this returns; in a cluster the roster is
  // shared and the answer follows from the link's thread.
  hub.cluster().enroll(
      {wallet, id, name, role, msg.PublicKey, msg.Endpoint},
      [self = shared_from_this(), w = wallet](common::Result<mesh::Peer> peer, mesh::Roster roster) {
        self->hub.enrolled(*self, w, std::move(peer), std::move(roster));
      });
}

} // namespace hub::signaling
