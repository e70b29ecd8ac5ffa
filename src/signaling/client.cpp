#include "signaling/client.hpp"

#include "signaling/hub.hpp"

#include "common/logger.hpp"
#include "common/quote.hpp"
#include "metrics/metrics.hpp"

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
  ring_[(head_ + count_) % sendQueueSize] = std::move(m);
  ++count_;
}

bool Client::trySend(Message m)
{
  bool wasEmpty = false;
  bool full = false;
  {
    std::lock_guard lock(queueMu_);
    if (count_ < sendQueueSize)
    {
      wasEmpty = count_ == 0;
      pushLocked(std::move(m));
    }
    else
      full = true;
  }
  if (full)
  {
    metrics::get().signaling.sendQueueDrops.add();
    common::logf("signaling: send buffer full for {}, dropping message", common::quote(common::clip(id)));
    return false;
  }
  // The write loop drains the queue before it waits, so only a message that
  // finds the queue empty can find it asleep.
  if (wasEmpty)
    wake();
  return true;
}

void Client::trySendList(Message m)
{
  bool wasEmpty = false;
  {
    std::lock_guard lock(queueMu_);
    if (listSlot_ != noSlot)
      ring_[listSlot_] = std::move(m);
    else if (overflowList_)
      overflowList_ = std::move(m);
    else if (count_ < sendQueueSize)
    {
      wasEmpty = count_ == 0;
      listSlot_ = (head_ + count_) % sendQueueSize;
      pushLocked(std::move(m));
      ++listsQueued_;
    }
    else
    {
      overflowList_ = std::move(m);
      ++listsQueued_;
    }
  }
  if (wasEmpty)
    wake();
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
    return nullptr;
  if (listSlot_ == head_)
    listSlot_ = noSlot;
  Message m = std::move(ring_[head_]);
  head_ = (head_ + 1) % sendQueueSize;
  --count_;
  // Everything offered while the ring was full was dropped, apart from this
  // list, so at the tail it keeps its place in the order.
  if (overflowList_)
  {
    listSlot_ = (head_ + count_) % sendQueueSize;
    pushLocked(std::move(overflowList_));
    overflowList_ = nullptr;
  }
  return m;
}

std::size_t Client::listsQueued() const
{
  std::lock_guard lock(queueMu_);
  return listsQueued_;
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

void countAuth(metrics::AuthResult r)
{
  metrics::get().signaling.walletAuth[static_cast<std::size_t>(r)].add();
}

} // namespace

void Client::handle(const Inbound& msg)
{
  using Handler = void (Client::*)(const Inbound&);
  using T = metrics::MessageType;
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
  auto& received = metrics::get().signaling.received;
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
    countAuth(metrics::AuthResult::NoWallet);
    hub.setRegistration(*this, std::move(fields), wallet);
    sendError(*this, "wallet required");
    return;
  }
  auto fresh = walletauth::NewNonce();
  if (!fresh)
  {
    countAuth(metrics::AuthResult::RandomFailure);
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
    countAuth(metrics::AuthResult::NoChallenge);
    sendError(*this, "register before auth");
    return;
  }
  auto verified = walletauth::Verify(wallet, *nonce, msg.Signature);
  // One challenge, one answer: a wrong answer also spends it, so nothing
  // read after the failure, before the connection ends, can still enter.
  nonce.reset();
  if (!verified)
  {
    countAuth(verified.error().is(walletauth::ErrInvalidWallet()) ? metrics::AuthResult::InvalidWallet
                                                                  : metrics::AuthResult::BadSignature);
    common::logf("signaling: wallet auth failed for {}: {}", common::quote(common::clip(wallet)),
                 verified.error().text());
    sendError(*this, "wallet authentication failed");
    close();
    return;
  }
  countAuth(metrics::AuthResult::Ok);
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
  trySendList(std::make_shared<const std::string>(marshal(hub.deviceListFor(wallet))));
}

void Client::onRelay(const Inbound& msg)
{
  if (!authed)
  {
    sendError(*this, "authenticate before " + msg.Type);
    return;
  }
  auto& counts = metrics::get().signaling;
  if (!hub.relay(wallet, id, msg.To, msg.Type, msg.Data))
  {
    counts.peerOffline.add();
    sendJSON(ErrorMsg{"peer-offline", msg.To});
    return;
  }
  // Only "data" and "signal" reach here (the dispatch table).
  counts
      .relayed[static_cast<std::size_t>(msg.Type == "data" ? metrics::RelayedType::Data
                                                           : metrics::RelayedType::Signal)]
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
  std::uint64_t reached = 0;
  for (const auto& target : msg.Targets)
    reached += hub.relay(wallet, id, target, encoded) ? 1u : 0u;
  metrics::get().signaling.relayed[static_cast<std::size_t>(metrics::RelayedType::Group)].add(reached);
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
      {id, name, role, msg.PublicKey, msg.Endpoint},
      [self = shared_from_this()](common::Result<mesh::Peer> peer, std::vector<mesh::Peer> roster) {
        self->hub.enrolled(*self, std::move(peer), std::move(roster));
      });
}

} // namespace hub::signaling
