#include "cluster/nats.hpp"

#include "cluster/wire.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "common/strings.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/post.hpp>

#include <nats/nats.h>
#include <openssl/rand.h>

#include <algorithm>
#include <exception>

namespace hub::cluster {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

common::Error natsError(std::string_view what, natsStatus s)
{
  const char* detail = nats_GetLastError(nullptr);
  std::string text = fmt::format("cluster: {}: {}", what, natsStatus_GetText(s));
  if (detail && *detail && std::string_view(detail) != natsStatus_GetText(s))
    text += fmt::format(" ({})", detail);
  return common::Error(std::move(text));
}

std::string randomHex(std::size_t bytes)
{
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
  {
    // Only uniqueness matters here, not secrecy.
    auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < bytes; ++i)
      raw[i] = static_cast<char>(t >> (8 * (i % 8)));
  }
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
  catch (const std::exception& e)
  {
    common::logf("cluster: {}: {}", what, e.what());
  }
}

} // namespace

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

Nats::Nats(NatsConfig cfg) : cfg_(std::move(cfg)), inst_(randomHex(8)) {}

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
  if (ec || net.prefix_length() >= 32)
    return common::Error(
        fmt::format("cluster: mesh prefix {} is not an IPv4 pool", common::quote(cfg_.cidr)));
  poolFirst_ = net.network().to_uint() + 1;
  poolLast_ = net.broadcast().to_uint();
  poolText_ = net.canonical().to_string();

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
  natsOptions_SetDisconnectedCB(opts, &Nats::onDisconnected, this);
  natsOptions_SetReconnectedCB(opts, &Nats::onReconnected, this);
  natsStatus s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK)
    return natsError("connect", s);
  metrics::get().cluster.enabled.add();
  metrics::get().cluster.connected.add();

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
    if (s == NATS_NOT_FOUND)
    {
      kvConfig kc;
      kvConfig_Init(&kc);
      kc.Bucket = cfg_.bucket.c_str();
      kc.History = 1;
      kc.Replicas = static_cast<int>(std::min<std::size_t>(3, cfg_.urls.size()));
      s = js_CreateKeyValue(&kv_, js_, &kc);
    }
    if (s == NATS_OK || Clock::now() >= until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (s != NATS_OK)
    return natsError(fmt::format("key-value bucket {}", cfg_.bucket), s);

  for (auto subject : {std::string(heartbeatSubject), inboxSubject(inst_)})
  {
    natsSubscription* sub = nullptr;
    if (s = natsConnection_Subscribe(&sub, nc_, subject.c_str(), &Nats::onMsg, this); s != NATS_OK)
      return natsError("subscribe", s);
    fixedSubs_.push_back(sub);
  }

  meshPool_.emplace(1);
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
  if (meshPool_)
    meshPool_->join();
  // The worker goes first, so that nothing publishes or subscribes while the
  // connection closes; callbacks that still fire only queue onto ioc_.
  work_.reset();
  ioc_.stop();
  // The hub may let go of its last reference inside one of its own handlers,
  // which run on the worker: that thread cannot wait for itself.
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else if (worker_.joinable())
    worker_.join();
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
  worker_ = std::thread([this] {
    for (;;)
    {
      try
      {
        ioc_.run();
        return;
      }
      catch (const std::exception& e)
      {
        common::logf("cluster: worker: {}", e.what());
      }
    }
  });
  asio::post(ioc_, [this] {
    publish(std::string(heartbeatSubject), encodePresence({"hb", cfg_.node, inst_, 0, {}, {}}));
    tick();
  });
  common::logf("cluster: hub {} joined as {}", common::quote(cfg_.node), inst_);
}

void Nats::onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
  auto* self = static_cast<Nats*>(closure);
  metrics::get().cluster.received.add();
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  asio::post(self->ioc_,
             [self, data = std::move(data)] { guarded("message", [&] { self->onMessage(data); }); });
}

void Nats::onDisconnected(natsConnection*, void* closure)
{
  metrics::get().cluster.connected.sub();
  if (static_cast<Nats*>(closure)->stopping_)
    return;
  common::logLine("cluster: NATS connection lost; serving local clients, reconnecting");
}

void Nats::onReconnected(natsConnection*, void* closure)
{
  auto* self = static_cast<Nats*>(closure);
  metrics::get().cluster.connected.add();
  metrics::get().cluster.reconnects.add();
  common::logLine("cluster: NATS connection back; resynchronising");
  asio::post(self->ioc_, [self] { self->resync(); });
}

void Nats::walletChanged(const std::string& wallet)
{
  asio::post(ioc_, [this, wallet] { guarded("presence", [&] { onWallet(wallet); }); });
}

bool Nats::send(const std::string& node, const std::string& wallet, const std::string& to, Message encoded)
{
  if (stopping_ || node.empty())
    return false;
  asio::post(ioc_, [this, subject = inboxSubject(node), frame = encodeRelay(wallet, to, *encoded)] {
    publish(subject, frame);
  });
  return true;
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

void Nats::publish(const std::string& subject, const std::string& data)
{
  // Fails only while the connection is closed or its reconnect buffer is
  // full; presence is rebuilt on reconnection, and relays are at most once.
  if (natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())) == NATS_OK)
    metrics::get().cluster.published.add();
}

void Nats::publishState(const std::string& wallet, const std::string& subject)
{
  Presence p{"state", cfg_.node, inst_, ++seq_, wallet, handlers_.localDevices(wallet)};
  publish(subject, encodePresence(p));
}

void Nats::onWallet(const std::string& wallet)
{
  if (leaving_)
    return;
  std::vector<Device> devices = handlers_.localDevices(wallet);
  const std::string subject = presenceSubject(wallet);
  auto it = walletSubs_.find(wallet);
  if (!devices.empty() && it == walletSubs_.end())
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
  const bool none = devices.empty();
  publish(subject, encodePresence({"state", cfg_.node, inst_, ++seq_, wallet, std::move(devices)}));
  if (none && it != walletSubs_.end())
  {
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    walletSubs_.erase(it);
    seqs_.erase(wallet);
  }
}

void Nats::onMessage(const std::string& data)
{
  if (!data.empty() && data[0] == 'R')
  {
    if (auto frame = decodeRelay(data))
      handlers_.deliver(std::string(frame->wallet), std::string(frame->to),
                        std::make_shared<const std::string>(frame->encoded));
    return;
  }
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
  std::uint64_t& last = seqs_[p.wallet][p.inst];
  if (p.seq <= last)
    return;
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
    metrics::get().cluster.hubsDropped.add();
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
  asio::post(*meshPool_, [this, e = std::move(e), done = std::move(done)] {
    guarded("enroll", [&] {
      auto peer = enrollNow(e);
      if (!peer)
      {
        done(peer.error(), {});
        return;
      }
      done(std::move(*peer), peers(e.wallet));
    });
  });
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
  std::uint32_t a = poolFirst_;
  {
    std::lock_guard lock(rosterMu_);
    if (auto it = roster_.find(wallet); it != roster_.end() && it->second.highest != 0)
      a = std::max(poolFirst_, it->second.highest + 1);
  }
  // Ascending from one past the highest address in the wallet's roster:
  // everything below it is taken for good, so the walk hands out the same
  // order as the single-process allocator, and create-only makes each
  // address one key's within the wallet.
  for (; a >= poolFirst_ && a <= poolLast_; ++a)
  {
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
    if (a == poolLast_)
      break;
  }
  return common::Error(fmt::format("mesh: address pool {} exhausted", poolText_));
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
  slot = {std::move(p), rev};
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

void Nats::watchRoster()
{
  kvWatcher* w = nullptr;
  natsStatus s = kvStore_Watch(&w, kv_, "peer.>", nullptr);
  if (s != NATS_OK)
  {
    common::logf("cluster: {}", natsError("roster watch", s).text());
    return;
  }
  while (!stopping_)
  {
    kvEntry* e = nullptr;
    s = kvWatcher_Next(&e, w, 250);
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
  kvWatcher_Stop(w);
  kvWatcher_Destroy(w);
}

} // namespace hub::cluster
