#include "cluster/nats.hpp"

#include "cluster/counters.hpp"
#include "cluster/wire.hpp"
#include "common/cpus.hpp"
#include "common/crypto.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "common/strings.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/post.hpp>

#include <nats/nats.h>

#include <algorithm>
#include <exception>

namespace hub::cluster {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The user information ("user:password@", "token@") of each URL.
std::vector<std::string> urlSecrets(const std::vector<std::string>& urls)
{
  std::vector<std::string> out;
  for (std::string_view u : urls)
  {
    auto scheme = u.find("://");
    auto from = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto at = u.find('@', from);
    if (at == std::string_view::npos || u.substr(from, at - from).find('/') != std::string_view::npos)
      continue;
    std::string_view info = u.substr(from, at - from);
    out.emplace_back(info);
    // The parts too, as a library may name the user or the password alone.
    if (auto colon = info.find(':'); colon != std::string_view::npos)
    {
      if (colon + 1 < info.size())
        out.emplace_back(info.substr(colon + 1));
    }
  }
  std::erase_if(out, [](const std::string& x) { return x.empty(); });
  return out;
}

std::string randomHex(std::size_t bytes)
{
  std::string raw(bytes, '\0');
  common::randomBytes({reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()});
  return hex(raw);
}

std::int64_t nowUnix()
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `f` and logs instead of letting an exception end a thread of ours.
template <class F> void guarded(std::string_view what, F&& f)
{
  try
  {
    f();
  }
  catch (...)
  {
    common::logException(fmt::format("cluster: {}", what), std::current_exception());
  }
}

} // namespace

common::Error Nats::natsError(std::string_view what, int status) const
{
  const auto s = static_cast<natsStatus>(status);
  const char* detail = nats_GetLastError(nullptr);
  std::string text = fmt::format("cluster: {}: {}", what, natsStatus_GetText(s));
  if (detail && *detail && std::string_view(detail) != natsStatus_GetText(s))
    text += fmt::format(" ({})", detail);
  for (const auto& secret : secrets_)
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  return common::Error(std::move(text));
}

std::vector<std::string> splitURLs(std::string_view list)
{
  std::vector<std::string> out;
  while (true)
  {
    auto comma = list.find(',');
    auto piece = common::trimSpace(list.substr(0, comma));
    if (!piece.empty())
      out.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Nats::Nats(NatsConfig cfg) : cfg_(std::move(cfg)), inst_(randomHex(8)), secrets_(urlSecrets(cfg_.urls)) {}

common::Result<std::shared_ptr<Nats>> Nats::Connect(NatsConfig cfg)
{
  if (cfg.urls.empty())
    return common::Error("cluster: no NATS URL");
  std::shared_ptr<Nats> link(new Nats(std::move(cfg)));
  if (auto st = link->open(); !st)
    return st.error();
  return link;
}

common::Status Nats::open()
{
  boost::system::error_code ec;
  auto net = asio::ip::make_network_v4(cfg_.cidr, ec);
  auto pool = mesh::NewAllocator(cfg_.cidr);
  if (ec || net.prefix_length() >= 32 || !pool)
    return common::Error(
        fmt::format("cluster: mesh prefix {} is not an IPv4 pool", common::quote(cfg_.cidr)));
  pool_ = std::move(*pool);

  // On one CPU a thread spinning for a lock of libnats only keeps its
  // holder (the reader, or an I/O thread publishing) from running: wait at
  // once instead. Must come before anything else of the library.
  if (common::usableCpus() <= 1)
    nats_Open(0);
  // Every subscription shares one delivery thread: with one thread the
  // messages of all subjects reach the worker in the order they arrived.
  nats_SetMessageDeliveryPoolSize(1);
  natsOptions* opts = nullptr;
  if (auto s = natsOptions_Create(&opts); s != NATS_OK)
    return natsError("options", s);
  std::vector<const char*> urls;
  for (const auto& u : cfg_.urls)
    urls.push_back(u.c_str());
  natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  natsOptions_SetName(opts, cfg_.node.c_str());
  natsOptions_SetNoEcho(opts, true);
  natsOptions_SetAllowReconnect(opts, true);
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 250);
  natsOptions_SetTimeout(opts, 2000);
  // A server that stops answering is left within about 3 s, well inside the
  // time the other hubs give this one before they drop it.
  natsOptions_SetPingInterval(opts, 1000);
  natsOptions_SetMaxPingsOut(opts, 2);
  natsOptions_UseGlobalMessageDelivery(opts, true);
  // libnats' flusher waits a millisecond to gather more before it writes,
  // which a relay pays twice per round trip; written at once, it does not.
  natsOptions_SetSendAsap(opts, true);
  if (!cfg_.tlsCA.empty())
  {
    natsOptions_SetSecure(opts, true);
    if (auto st = natsOptions_LoadCATrustedCertificates(opts, cfg_.tlsCA.c_str()); st != NATS_OK)
    {
      natsOptions_Destroy(opts);
      return natsError(fmt::format("TLS CA file {}", common::quote(cfg_.tlsCA)), st);
    }
  }
  if (!cfg_.credsFile.empty())
    if (auto st = natsOptions_SetUserCredentialsFromFiles(opts, cfg_.credsFile.c_str(), nullptr);
        st != NATS_OK)
    {
      natsOptions_Destroy(opts);
      return natsError(fmt::format("credentials file {}", common::quote(cfg_.credsFile)), st);
    }
  natsOptions_SetDisconnectedCB(opts, &Nats::onDisconnected, this);
  natsOptions_SetReconnectedCB(opts, &Nats::onReconnected, this);
  natsStatus s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK)
    return natsError("connect", s);
  connected_ = true;
  maxPayload_ = static_cast<std::size_t>(std::max<std::int64_t>(natsConnection_GetMaxPayload(nc_), 1024));
  counters().enabled.add();
  counters().connected.add();

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = cfg_.kvTimeout.count();
  if (s = natsConnection_JetStream(&js_, nc_, &jo); s != NATS_OK)
    return natsError("JetStream", s);
  // Hubs starting together race to make the bucket, and a replicated one
  // is not visible everywhere the moment it exists: bind, else make, and
  // try again for a few seconds (start-up only).
  const auto until = Clock::now() + cfg_.kvTimeout * 3;
  for (;;)
  {
    s = js_KeyValue(&kv_, js_, cfg_.bucket.c_str());
    if (s == NATS_NOT_FOUND && ensureBucket())
      s = js_KeyValue(&kv_, js_, cfg_.bucket.c_str());
    if (s == NATS_OK || Clock::now() >= until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (s != NATS_OK)
    return natsError(fmt::format("key-value bucket {}", cfg_.bucket), s);

  for (unsigned i = 0; i < std::max(1u, cfg_.meshThreads); ++i)
    meshThreads_.emplace_back([this] { meshThread(); });
  watcher_ = std::thread([this] { guarded("roster watcher", [this] { watchRoster(); }); });
  std::unique_lock lock(rosterMu_);
  if (!rosterCv_.wait_for(lock, cfg_.kvTimeout * 2, [this] { return rosterLoaded_; }))
    return common::Error("cluster: the mesh roster did not load in time");
  return {};
}

Nats::~Nats()
{
  stopping_ = true;
  if (watcher_.joinable())
    watcher_.join();
  {
    std::lock_guard lock(meshMu_);
    meshStop_ = true;
  }
  meshCv_.notify_all();
  for (auto& t : meshThreads_)
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  {
    // A relay being published by its own thread finishes before the
    // connection closes; none starts after this.
    std::unique_lock lock(outMu_);
    outStop_ = true;
    outCv_.notify_all();
    outCv_.wait(lock, [this] { return !publishing_; });
  }
  if (writer_.joinable())
    writer_.join();
  // The worker goes first, so that nothing publishes or subscribes while the
  // connection closes; callbacks that still fire only queue onto ioc_.
  work_.reset();
  ioc_.stop();
  // The hub may let go of its last reference inside one of its own handlers,
  // which run on the worker: that thread cannot wait for itself.
  if (worker_)
    worker_->join();
  for (auto& [wallet, sub] : walletSubs_)
    natsSubscription_Destroy(sub);
  for (auto* sub : fixedSubs_)
    natsSubscription_Destroy(sub);
  if (nc_)
  {
    natsConnection_FlushTimeout(nc_, 500);
    natsConnection_Close(nc_);
  }
  kvStore_Destroy(kv_);
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
  // libnats' own threads may be inside a callback of ours until this returns.
  nats_CloseAndWait(2000);
}

void Nats::start(Handlers handlers)
{
  handlers_ = std::move(handlers);
  work_.emplace(ioc_.get_executor());
  worker_.emplace(ioc_, 1, "cluster: worker");
  writer_ = std::thread([this] { guarded("relay writer", [this] { writeRelays(); }); });
  // Subscribed only now: relayed messages go to the handlers straight from
  // the delivery thread, so nothing may arrive before they are in place.
  asio::post(ioc_, [this] {
    for (auto subject : {std::string(heartbeatSubject), inboxSubject(inst_)})
    {
      natsSubscription* sub = nullptr;
      if (auto s = natsConnection_Subscribe(&sub, nc_, subject.c_str(), &Nats::onMsg, this); s != NATS_OK)
        common::logf("{}", natsError("subscribe", s).text());
      else
        fixedSubs_.push_back(sub);
    }
    publish(std::string(heartbeatSubject), encodePresence({"hb", cfg_.node, inst_, 0, {}, {}}));
    tick();
  });
  common::logf("cluster: hub {} joined as {}", common::quote(cfg_.node), inst_);
}

void Nats::onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
  auto* self = static_cast<Nats*>(closure);
  counters().received.add();
  const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  // Relayed messages skip the worker: the one delivery thread keeps their
  // order, and the hub's delivery only looks up and queues.
  if (!data.empty() && (data[0] == 'R' || data[0] == 'G' || data[0] == 'B'))
  {
    guarded("relay", [&] {
      if (data[0] != 'B')
      {
        self->deliverFrame(data);
        return;
      }
      for (std::string_view rest = data.substr(1); auto frame = nextBatched(rest);)
        self->deliverFrame(*frame);
    });
    natsMsg_Destroy(msg);
    return;
  }
  std::string copy(data);
  natsMsg_Destroy(msg);
  asio::post(self->ioc_,
             [self, data = std::move(copy)] { guarded("message", [&] { self->onMessage(data); }); });
}

void Nats::deliverFrame(std::string_view frame)
{
  // Only the one delivery thread comes here: the target list is reused.
  auto& targets = deliverTargets_;
  targets.clear();
  if (!frame.empty() && frame[0] == 'R')
  {
    if (auto f = decodeRelay(frame))
    {
      targets.push_back(f->to);
      handlers_.deliver(f->wallet, targets, std::make_shared<const std::string>(f->encoded));
    }
  }
  else if (auto f = decodeGroup(frame))
  {
    for (std::string_view rest = f->targets; auto to = nextTarget(rest);)
      targets.push_back(*to);
    handlers_.deliver(f->wallet, targets, std::make_shared<const std::string>(f->encoded));
    // A large group's list is not kept for the link's lifetime.
    if (targets.capacity() > 1024)
      std::vector<std::string_view>().swap(targets);
  }
}

void Nats::onDisconnected(natsConnection*, void* closure)
{
  auto* self = static_cast<Nats*>(closure);
  self->connected_ = false;
  counters().connected.sub();
  if (self->stopping_)
    return;
  common::logLine("cluster: NATS connection lost; serving local clients, reconnecting");
}

void Nats::onReconnected(natsConnection* nc, void* closure)
{
  auto* self = static_cast<Nats*>(closure);
  self->maxPayload_ =
      static_cast<std::size_t>(std::max<std::int64_t>(natsConnection_GetMaxPayload(nc), 1024));
  self->connected_ = true;
  self->recheck_ = true;
  counters().connected.add();
  counters().reconnects.add();
  common::logLine("cluster: NATS connection back; resynchronising");
  asio::post(self->ioc_, [self] { self->resync(); });
}

void Nats::walletChanged(const std::string& wallet)
{
  // onWallet reads the wallet's devices when it runs, so one pending call
  // covers every change made before it starts: a burst of registrations
  // in a wallet costs one state record, not one per registration.
  {
    std::lock_guard lock(changedMu_);
    if (!changed_.insert(wallet).second)
      return;
  }
  asio::post(ioc_, [this, wallet] {
    {
      std::lock_guard lock(changedMu_);
      changed_.erase(wallet);
    }
    guarded("presence", [&] { onWallet(wallet); });
  });
}

namespace {

// The frame of the relay being queued, one per sending thread, so that a
// relay allocates nothing for it once it has grown.
thread_local std::string relayFrame;

// What may wait for the writer in all: beyond it, NATS is not keeping up
// and a relay is refused like one to an unreachable hub.
constexpr std::size_t outboxLimit = 16 * 1024 * 1024;

// Relays further apart than this go out from their own thread at once.
constexpr auto quietGap = std::chrono::microseconds(100);

} // namespace

bool Nats::queueRelay(const std::string& node, std::string_view frame)
{
  // While the connection is down a relay would only wait in libnats'
  // reconnect buffer and arrive late, if at all: the sender hears
  // "peer-offline" at once instead.
  const std::size_t limit = maxPayload_;
  if (stopping_ || node.empty() || !connected_ || frame.size() > limit)
    return false;
  thread_local std::vector<Outgoing> mine;
  {
    std::lock_guard lock(outMu_);
    if (outStop_ || outBytes_ + frame.size() > outboxLimit)
      return false;
    // The last batch for that hub takes it while it fits (a frame's length
    // prefix and the "B" cost at most 12 bytes).
    auto it = std::find_if(out_.rbegin(), out_.rend(), [&](const Outgoing& o) { return o.node == node; });
    if (it != out_.rend() && it->batch.size() + frame.size() + 12 + (it->frames == 1 ? 12 : 0) <= limit)
    {
      if (it->frames == 1)
      {
        std::string first = std::move(it->batch);
        it->batch.clear();
        appendToBatch(it->batch, first);
      }
      appendToBatch(it->batch, frame);
      ++it->frames;
    }
    else
      out_.push_back({node, std::string(frame), 1});
    outBytes_ += frame.size();
    if (publishing_)
      return true;
    publishing_ = true;
    // A relay soon after the last publish is one of a stream: the writer
    // gathers the stream into batches, which save a socket write here and
    // a NATS message, a wake-up and a parse on the other hub per relay.
    const auto now = Clock::now();
    if (now - lastPublish_ < quietGap)
    {
      writerOwns_ = true;
      outCv_.notify_all();
      return true;
    }
    lastPublish_ = now;
    mine.swap(out_);
    outBytes_ = 0;
  }
  publishRelays(mine);
  mine.clear();
  std::lock_guard lock(outMu_);
  if (out_.empty())
  {
    publishing_ = false;
    if (outStop_)
      outCv_.notify_all();
    return true;
  }
  // Others queued while this thread published: the writer takes over, so
  // that a thread serving clients never becomes everyone's publisher.
  writerOwns_ = true;
  outCv_.notify_all();
  return true;
}

void Nats::publishRelays(std::vector<Outgoing>& batches)
{
  thread_local std::string subject;
  // Each hub's relays leave in the order they were queued: one connection,
  // one subject per hub, and NATS keeps a publisher's order.
  for (const auto& o : batches)
  {
    // Queued before the connection broke: at most once, never late.
    if (!connected_)
      return;
    subject.assign(inboxSubject(o.node));
    if (natsConnection_Publish(nc_, subject.c_str(), o.batch.data(), static_cast<int>(o.batch.size())) ==
        NATS_OK)
      counters().published.add();
  }
}

void Nats::writeRelays()
{
  std::vector<Outgoing> batch;
  std::unique_lock lock(outMu_);
  for (;;)
  {
    outCv_.wait(lock, [this] { return writerOwns_ || (outStop_ && !publishing_); });
    if (!writerOwns_)
      return;
    while (!out_.empty())
    {
      lastPublish_ = Clock::now();
      batch.swap(out_);
      outBytes_ = 0;
      lock.unlock();
      publishRelays(batch);
      batch.clear();
      lock.lock();
    }
    writerOwns_ = false;
    publishing_ = false;
    if (outStop_)
      outCv_.notify_all();
  }
}

bool Nats::send(const std::string& node, const std::string& wallet, const std::string& to, Message encoded)
{
  encodeRelay(relayFrame, wallet, to, *encoded);
  return queueRelay(node, relayFrame);
}

bool Nats::sendGroup(const std::string& node, const std::string& wallet, const std::vector<std::string>& to,
                     const Message& encoded)
{
  if (to.size() == 1)
    encodeRelay(relayFrame, wallet, to.front(), *encoded);
  else
    encodeGroup(relayFrame, wallet, to, *encoded);
  const bool sent = queueRelay(node, relayFrame);
  // A large group's frame is not kept for the thread's lifetime.
  if (relayFrame.capacity() > 64 * 1024)
    std::string().swap(relayFrame);
  return sent;
}

void Nats::leave()
{
  asio::post(ioc_, [this] {
    if (leaving_)
      return;
    leaving_ = true;
    publish(std::string(heartbeatSubject), encodePresence({"bye", cfg_.node, inst_, 0, {}, {}}));
    natsConnection_FlushTimeout(nc_, 1000);
  });
}

// ---- Worker thread.

bool Nats::publish(const std::string& subject, const std::string& data)
{
  // Fails only while the connection is closed or its reconnect buffer is
  // full; presence is rebuilt on reconnection.
  if (natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())) != NATS_OK)
    return false;
  counters().published.add();
  return true;
}

void Nats::publishState(const std::string& wallet, const std::string& subject)
{
  Presence p{"state", cfg_.node, inst_, ++seq_, wallet, handlers_.localDevices(wallet)};
  const std::size_t devices = p.devices.size();
  // A large wallet goes in parts that each fit the server's limit.
  for (const auto& part : encodeStateParts(std::move(p), maxPayload_))
    if (!publish(subject, part))
    {
      if (connected_)
        common::logf("cluster: presence of {} devices of {} not sent ({} bytes, limit {})", devices,
                     common::quote(wallet), part.size(), maxPayload_.load());
      return;
    }
}

void Nats::onWallet(const std::string& wallet)
{
  if (leaving_)
    return;
  const bool none = handlers_.localDevices(wallet).empty();
  const std::string subject = presenceSubject(wallet);
  auto it = walletSubs_.find(wallet);
  if (!none && it == walletSubs_.end())
  {
    // Subscribe before asking: an answer or event sent after the others see
    // the question cannot miss us.
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, nc_, subject.c_str(), &Nats::onMsg, this) == NATS_OK)
    {
      walletSubs_.emplace(wallet, sub);
      publish(subject, encodePresence({"sync", cfg_.node, inst_, ++seq_, wallet, {}}));
    }
  }
  publishState(wallet, subject);
  if (none && it != walletSubs_.end())
  {
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    walletSubs_.erase(it);
    seqs_.erase(wallet);
    partial_.erase(wallet);
    // Not followed any more: the view goes with the subscription, so a
    // client of the wallet arriving later starts from a fresh sync.
    handlers_.walletDropped(wallet);
  }
}

void Nats::onMessage(const std::string& data)
{
  auto decoded = decodePresence(data);
  if (!decoded)
  {
    common::logf("cluster: {}", decoded.error().text());
    return;
  }
  Presence& p = *decoded;
  if (p.inst == inst_)
    return;
  if (p.kind == "bye")
  {
    common::logf("cluster: hub {} ({}) left", common::quote(p.node), p.inst);
    dropNode(p.inst);
    return;
  }
  auto [seen, fresh] = alive_.try_emplace(p.inst, Seen{p.node, Clock::now()});
  seen->second.last = Clock::now();
  if (fresh)
    common::logf("cluster: hub {} ({}) seen", common::quote(p.node), p.inst);
  if (p.kind == "hb" || !walletSubs_.contains(p.wallet))
    return;
  if (p.kind == "sync")
  {
    if (!leaving_)
      publishState(p.wallet, inboxSubject(p.inst));
    return;
  }
  applyState(p);
}

void Nats::applyState(Presence& p)
{
  std::uint64_t& last = seqs_[p.wallet][p.inst];
  if (p.seq <= last)
    return;
  if (p.parts > 1)
  {
    // The parts of one state leave in order on one subject; a newer state
    // replaces one still incomplete, and an older one is never finished.
    Partial& part = partial_[p.wallet][p.inst];
    if (p.seq > part.seq && p.part == 0)
      part = Partial{p.seq, 0, {}};
    if (p.seq != part.seq || p.part != part.next)
      return;
    std::move(p.devices.begin(), p.devices.end(), std::back_inserter(part.devices));
    if (++part.next < p.parts)
      return;
    p.devices = std::move(part.devices);
    partial_[p.wallet].erase(p.inst);
  }
  last = p.seq;
  // A hub speaks only for its own wallet subject; rows of other wallets are
  // not taken from it.
  std::erase_if(p.devices, [&](const Device& d) { return d.wallet != p.wallet; });
  handlers_.remoteDevices(p.wallet, p.inst, std::move(p.devices));
}

void Nats::dropNode(const std::string& inst)
{
  alive_.erase(inst);
  for (auto& [wallet, bySeq] : seqs_)
    bySeq.erase(inst);
  for (auto& [wallet, byInst] : partial_)
    byInst.erase(inst);
  handlers_.nodeGone(inst);
}

void Nats::tick()
{
  if (!leaving_)
    publish(std::string(heartbeatSubject), encodePresence({"hb", cfg_.node, inst_, 0, {}, {}}));
  const auto now = Clock::now();
  std::vector<std::string> dead;
  for (const auto& [inst, seen] : alive_)
    if (now - seen.last > cfg_.deadAfter)
      dead.push_back(inst);
  for (const auto& inst : dead)
  {
    common::logf("cluster: hub {} ({}) silent, dropping its devices", common::quote(alive_[inst].node), inst);
    dropNode(inst);
    counters().hubsDropped.add();
  }
  ticker_.expires_after(cfg_.heartbeat);
  ticker_.async_wait([this](boost::system::error_code ec) {
    if (!ec)
      guarded("heartbeat", [this] { tick(); });
  });
}

void Nats::resync()
{
  if (leaving_)
    return;
  for (const auto& [wallet, sub] : walletSubs_)
  {
    const std::string subject = presenceSubject(wallet);
    publish(subject, encodePresence({"sync", cfg_.node, inst_, ++seq_, wallet, {}}));
    publishState(wallet, subject);
  }
}

// ---- Mesh.

void Nats::enroll(Enrolment e, EnrollDone done)
{
  if (auto st = mesh::checkEnrolment(e.publicKey, e.endpoint); !st)
  {
    done(st.error(), {});
    return;
  }
  const std::string wallet = e.wallet;
  queueEnrolment(wallet, [this, e = std::move(e), done = std::move(done)] {
    guarded("enroll", [&] {
      auto peer = enrollNow(e);
      if (!peer)
      {
        // The store may have lost the bucket (a NATS restarted empty).
        if (peer.error().text().starts_with("mesh: unavailable"))
          recheck_ = true;
        done(peer.error(), {});
        return;
      }
      done(std::move(*peer), peers(e.wallet));
    });
  });
}

void Nats::queueEnrolment(const std::string& wallet, std::function<void()> job)
{
  {
    std::lock_guard lock(meshMu_);
    auto& queue = meshQueues_[wallet];
    queue.push_back(std::move(job));
    // A wallet waits in the ready line once, whatever its backlog; one being
    // run goes back in line when its job is done.
    if (queue.size() == 1)
      meshReady_.push_back(wallet);
  }
  meshCv_.notify_one();
}

void Nats::meshThread()
{
  std::unique_lock lock(meshMu_);
  for (;;)
  {
    meshCv_.wait(lock, [this] { return meshStop_ || !meshReady_.empty(); });
    if (meshStop_)
      return;
    std::string wallet = std::move(meshReady_.front());
    meshReady_.pop_front();
    auto& queue = meshQueues_[wallet];
    // The job stays at the front while it runs, so that the wallet is not
    // put in line again by a new arrival: its enrolments keep their order.
    std::function<void()> job = std::move(queue.front());
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    auto it = meshQueues_.find(wallet);
    it->second.pop_front();
    if (it->second.empty())
      meshQueues_.erase(it);
    else
    {
      meshReady_.push_back(std::move(wallet));
      meshCv_.notify_one();
    }
  }
}

common::Result<mesh::Peer> Nats::enrollNow(const Enrolment& e)
{
  const std::string key = peerKey(e.wallet, e.publicKey);
  mesh::Peer p;
  kvEntry* entry = nullptr;
  natsStatus s = kvStore_Get(&entry, kv_, key.c_str());
  if (s == NATS_OK)
  {
    auto stored = decodePeer(std::string_view(static_cast<const char*>(kvEntry_Value(entry)),
                                              static_cast<std::size_t>(kvEntry_ValueLen(entry))));
    kvEntry_Destroy(entry);
    if (!stored || stored->wallet != e.wallet || stored->peer.PublicKey != e.publicKey)
      return common::Error("mesh: unavailable: damaged roster record");
    p = std::move(stored->peer);
  }
  else if (s == NATS_NOT_FOUND)
  {
    // The limit is this hub's view of the whole bucket, which every hub
    // copies: hubs enrolling at once near the limit may each add one.
    {
      std::lock_guard lock(rosterMu_);
      if (rosterCount_ >= cfg_.maxPeers)
        return mesh::peerLimitError(cfg_.maxPeers);
    }
    auto addr = claimAddress(e.wallet, e.publicKey);
    if (!addr)
      return addr.error();
    p.PublicKey = e.publicKey;
    p.MeshIP = asio::ip::address_v4(*addr).to_string();
  }
  else
    return common::Error::wrap("mesh: unavailable", natsError("roster", s));

  p.ID = e.id;
  p.Name = e.name;
  p.Role = e.role;
  if (!e.endpoint.empty())
    p.Endpoint = e.endpoint;
  p.LastSeen = nowUnix();
  const std::string value = encodePeer(e.wallet, p);
  std::uint64_t rev = 0;
  s = kvStore_Put(&rev, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK)
    return common::Error::wrap("mesh: unavailable", natsError("roster", s));
  applyPeer(e.wallet, p, rev);
  return p;
}

common::Result<std::uint32_t> Nats::claimAddress(const std::string& wallet, const std::string& publicKey)
{
  asio::ip::address from = pool_->network();
  {
    std::lock_guard lock(rosterMu_);
    if (auto it = roster_.find(wallet); it != roster_.end() && it->second.highest != 0)
      if (const asio::ip::address highest = asio::ip::address_v4(it->second.highest);
          pool_->contains(highest))
        from = highest;
  }
  // Ascending from one past the highest address in the wallet's roster:
  // everything below it is taken for good, so the walk hands out the
  // allocator's own order, and create-only makes each address one key's
  // within the wallet.
  for (auto at = pool_->after(from); at; at = pool_->after(*at))
  {
    const std::uint32_t a = at->to_v4().to_uint();
    const std::string key = addressKey(wallet, a);
    std::uint64_t rev = 0;
    natsStatus s =
        kvStore_Create(&rev, kv_, key.c_str(), publicKey.data(), static_cast<int>(publicKey.size()));
    if (s == NATS_OK)
      return a;
    kvEntry* entry = nullptr;
    s = kvStore_Get(&entry, kv_, key.c_str());
    if (s != NATS_OK)
      return common::Error::wrap("mesh: unavailable", natsError("address", s));
    const bool ours = std::string_view(static_cast<const char*>(kvEntry_Value(entry)),
                                       static_cast<std::size_t>(kvEntry_ValueLen(entry))) == publicKey;
    kvEntry_Destroy(entry);
    if (ours)
      return a; // the same key enrolled on another hub a moment ago
  }
  return pool_->exhausted();
}

bool Nats::applyPeer(const std::string& wallet, mesh::Peer p, std::uint64_t rev)
{
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(p.MeshIP, ec);
  std::lock_guard lock(rosterMu_);
  WalletRoster& r = roster_[wallet];
  auto [it, fresh] = r.byKey.try_emplace(p.PublicKey);
  auto& slot = it->second;
  if (!fresh && rev <= slot.second)
    return false;
  if (fresh)
    ++rosterCount_;
  if (!ec)
    r.highest = std::max(r.highest, ip.to_uint());
  // A watch started again brings every record once more: only a record
  // that differs is a change for the clients.
  const bool same = !fresh && slot.second == 0 && !slot.first.PublicKey.empty() &&
                    encodePeer(wallet, slot.first) == encodePeer(wallet, p);
  slot = {std::move(p), rev};
  if (same)
    return false;
  ++r.version;
  return true;
}

mesh::Roster Nats::peers(const std::string& wallet) const
{
  mesh::Roster out;
  std::vector<std::pair<std::uint32_t, const mesh::Peer*>> order;
  std::lock_guard lock(rosterMu_);
  auto it = roster_.find(wallet);
  if (it == roster_.end())
    return out;
  out.version = it->second.version;
  order.reserve(it->second.byKey.size());
  for (const auto& [key, slot] : it->second.byKey)
  {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(slot.first.MeshIP, ec);
    order.emplace_back(ec ? 0u : ip.to_uint(), &slot.first);
  }
  // Address order, as on one hub.
  std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  out.peers.reserve(order.size());
  for (const auto& [addr, p] : order)
    out.peers.push_back(*p);
  return out;
}

std::size_t Nats::peerCount() const
{
  std::lock_guard lock(rosterMu_);
  return rosterCount_;
}

double Nats::addressesLeft() const
{
  std::lock_guard lock(rosterMu_);
  return rosterCount_ >= cfg_.maxPeers ? 0.0 : static_cast<double>(cfg_.maxPeers - rosterCount_);
}

bool Nats::ensureBucket()
{
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, js_, cfg_.bucket.c_str());
  if (s == NATS_OK)
  {
    kvStore_Destroy(kv);
    return true;
  }
  if (s != NATS_NOT_FOUND)
    return false;
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = cfg_.bucket.c_str();
  kc.History = 1;
  kc.Replicas = static_cast<int>(std::min<std::size_t>(3, cfg_.urls.size()));
  if (js_CreateKeyValue(&kv, js_, &kc) != NATS_OK)
    return false; // another hub may be making it: the next check binds
  // A store that came back empty gets back what this hub knows of the
  // roster, create-only, so that no address is ever handed out twice and
  // enrolled keys keep theirs.
  std::vector<std::pair<std::string, mesh::Peer>> known;
  {
    std::lock_guard lock(rosterMu_);
    for (const auto& [wallet, r] : roster_)
      for (const auto& [key, slot] : r.byKey)
        known.emplace_back(wallet, slot.first);
  }
  for (const auto& [wallet, p] : known)
  {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(p.MeshIP, ec);
    if (ec)
      continue;
    std::uint64_t rev = 0;
    const std::string addr = addressKey(wallet, ip.to_uint());
    kvStore_Create(&rev, kv, addr.c_str(), p.PublicKey.data(), static_cast<int>(p.PublicKey.size()));
    const std::string value = encodePeer(wallet, p);
    const std::string key = peerKey(wallet, p.PublicKey);
    kvStore_Create(&rev, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
  }
  kvStore_Destroy(kv);
  bool again;
  {
    std::lock_guard lock(rosterMu_);
    again = rosterLoaded_;
  }
  if (again)
    common::logf("cluster: key-value bucket {} made again, {} roster records written back", cfg_.bucket,
                 known.size());
  return true;
}

void Nats::watchRoster()
{
  kvWatcher* w = nullptr;
  bool told = false; // one line per outage, not one per attempt
  auto stop = [&] {
    if (w)
    {
      kvWatcher_Stop(w);
      kvWatcher_Destroy(w);
      w = nullptr;
    }
  };
  while (!stopping_)
  {
    if (w == nullptr || recheck_.exchange(false))
    {
      stop();
      natsStatus s = NATS_NOT_FOUND;
      if (ensureBucket())
      {
        // Every record comes again from the watch; revisions start anew in
        // a bucket made again, so the old ones must not hide its records.
        {
          std::lock_guard lock(rosterMu_);
          for (auto& [wallet, r] : roster_)
            for (auto& [key, slot] : r.byKey)
              slot.second = 0;
        }
        s = kvStore_Watch(&w, kv_, "peer.>", nullptr);
      }
      if (s != NATS_OK)
      {
        if (!told)
          common::logf("cluster: {}", natsError("roster watch", s).text());
        told = true;
        w = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      told = false;
    }
    kvEntry* e = nullptr;
    natsStatus s = kvWatcher_Next(&e, w, 250);
    if (s == NATS_TIMEOUT)
      continue;
    if (s != NATS_OK)
    {
      // Closed underneath us (shutdown) or a transient fault: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (e == nullptr)
    {
      std::lock_guard lock(rosterMu_);
      rosterLoaded_ = true;
      rosterCv_.notify_all();
      continue;
    }
    bool changed = false;
    std::string wallet;
    if (kvEntry_Operation(e) == kvOp_Put)
      if (auto p = decodePeer(std::string_view(static_cast<const char*>(kvEntry_Value(e)),
                                               static_cast<std::size_t>(kvEntry_ValueLen(e)))))
        // A record counts only under the key its own wallet and public key
        // give, so no write can move a peer into another wallet's roster.
        if (kvEntry_Key(e) == peerKey(p->wallet, p->peer.PublicKey))
        {
          wallet = std::move(p->wallet);
          changed = applyPeer(wallet, std::move(p->peer), kvEntry_Revision(e));
        }
    kvEntry_Destroy(e);
    bool loaded;
    {
      std::lock_guard lock(rosterMu_);
      loaded = rosterLoaded_;
    }
    // Before start() the worker does not run yet, so this waits until the
    // handlers are in place.
    if (changed && loaded)
      asio::post(ioc_, [this, wallet = std::move(wallet)] {
        guarded("peers", [&] { handlers_.peersChanged(wallet); });
      });
  }
  stop();
}

} // namespace hub::cluster
