#include "signaling/client.hpp"

#include "signaling/hub.hpp"

#include "common/quote.hpp"

#include <boost/asio/post.hpp>

#include <cassert>

namespace hub::signaling {

Client::Client(Hub& h, executor_type ex) : hub(h), ex_(std::move(ex))
{
  if (ex_)
    wake_.emplace(ex_, std::chrono::steady_clock::time_point::max());
}

Client::Client(Hub& h) : hub(h) {}

Client::~Client() = default;

bool Client::trySend(Message m)
{
  bool wasEmpty = false;
  bool full = false;
  {
    std::lock_guard lock(queueMu_);
    if (count_ < sendQueueSize)
    {
      ring_[(head_ + count_) % sendQueueSize] = std::move(m);
      wasEmpty = count_++ == 0;
    }
    else
      full = true;
  }
  if (full)
  {
    common::logf("signaling: send buffer full for {}, dropping message", common::quote(id));
    return false;
  }
  // The write loop drains the queue before it waits, so only a message that
  // finds the queue empty can find it asleep.
  if (wasEmpty)
    wake();
  return true;
}

void Client::close()
{
  if (done_.exchange(true, std::memory_order_acq_rel))
    return;
  wake();
}

Message Client::tryPop()
{
  std::lock_guard lock(queueMu_);
  if (count_ == 0)
    return nullptr;
  Message m = std::move(ring_[head_]);
  head_ = (head_ + 1) % sendQueueSize;
  --count_;
  return m;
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

} // namespace

void Client::handle(const Inbound& msg)
{
  const std::string& type = msg.Type;

  if (type == "register")
  {
    auto self = shared_from_this();
    // Never leave the client listed while its fields change; Remove does
    // nothing when it is not in the registry.
    hub.Remove(*this);
    authed = false;
    std::string newId = msg.ID.empty() ? hub.newID() : msg.ID;
    {
      std::unique_lock lock(hub.mu_);
      role = msg.Role;
      name = msg.Name;
      platform = msg.Platform;
      version = msg.Version;
      since = hub.now();
      id = std::move(newId);
    }
    if (hub.authRequired())
    {
      if (msg.Wallet.empty())
      {
        sendError(*this, "wallet required");
        return;
      }
      auto fresh = walletauth::NewNonce();
      if (!fresh)
      {
        sendError(*this, "server error");
        return;
      }
      {
        std::unique_lock lock(hub.mu_);
        wallet = msg.Wallet;
      }
      nonce = *fresh;
      sendJSON(Challenge{walletauth::Base58Encode(*nonce)});
      return;
    }
    {
      std::unique_lock lock(hub.mu_);
      wallet = msg.Wallet;
    }
    authed = true;
    hub.Add(self);
    sendJSON(Registered{id});
    hub.sendICE(std::move(self));
    return;
  }

  if (type == "auth")
  {
    if (!nonce)
    {
      sendError(*this, "register before auth");
      return;
    }
    auto verified = walletauth::Verify(wallet, *nonce, msg.Signature);
    // One challenge, one answer: a wrong answer also spends it, so nothing
    // read after the failure, before the connection ends, can still enter.
    nonce.reset();
    if (!verified)
    {
      common::logf("signaling: wallet auth failed for {}: {}", common::quote(wallet),
                   verified.error().text());
      sendError(*this, "wallet authentication failed");
      close();
      return;
    }
    authed = true;
    auto self = shared_from_this();
    hub.Add(self);
    sendJSON(Registered{id});
    hub.sendICE(std::move(self));
    return;
  }

  if (type == "list")
  {
    if (hub.authRequired() && !authed)
    {
      sendError(*this, "authenticate before list");
      return;
    }
    sendJSON(hub.deviceListFor(wallet));
    return;
  }

  if (type == "data" || type == "signal")
  {
    if (!authed)
    {
      sendError(*this, std::string("authenticate before ") + type);
      return;
    }
    if (!hub.relay(wallet, id, msg.To, type, msg.Data))
      sendJSON(ErrorMsg{"peer-offline", msg.To});
    return;
  }

  if (type == "group")
  {
    if (!authed)
    {
      sendError(*this, "authenticate before group");
      return;
    }
    if (msg.Targets.empty())
      return;
    auto bytes = marshal(Relayed{"data", id, msg.Data});
    if (!bytes)
    {
      common::logf("signaling: marshal: {}", bytes.error().text());
      return;
    }
    const Message encoded = std::make_shared<const std::string>(std::move(*bytes));
    for (const auto& target : msg.Targets)
      hub.relay(wallet, id, target, encoded);
    return;
  }

  if (type == "enroll")
  {
    if (!authed)
    {
      sendError(*this, "authenticate before enroll");
      return;
    }
    auto peer = hub.mesh().Enroll(id, name, role, msg.PublicKey, msg.Endpoint);
    if (!peer)
    {
      sendError(*this, peer.error().text());
      return;
    }
    sendJSON(Enrolled{std::move(*peer), hub.mesh().CIDR(), hub.mesh().Peers()});
    hub.broadcastPeers();
    return;
  }

  sendError(*this, std::string("unknown message type: ") + type);
}

} // namespace hub::signaling
