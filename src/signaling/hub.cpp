#include "signaling/hub.hpp"

#include "common/crypto.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "signaling/counters.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

namespace hub::signaling {
namespace {

// A registered client as the other hubs see it; a device list shows the
// same fields. The caller holds the hub's lock.
// The since text of a row: empty for a client that never registered.
std::string sinceText(const Client& c)
{
  if (c.since == std::chrono::system_clock::time_point{})
    return {};
  return formatSince(c.since);
}

cluster::Device describe(const Client& c)
{
  cluster::Device d;
  d.id = c.id;
  d.name = c.name;
  d.role = c.role;
  d.platform = c.platform;
  d.version = c.version;
  d.wallet = c.wallet;
  d.since = sinceText(c);
  d.at = std::chrono::duration_cast<std::chrono::milliseconds>(c.since.time_since_epoch()).count();
  return d;
}

DeviceInfo listRow(const cluster::Device& d)
{
  return DeviceInfo{d.id, d.name, d.role, d.platform, d.version, d.wallet, d.since};
}

} // namespace

common::Result<std::shared_ptr<Hub>> NewHub(bool authRequired, std::shared_ptr<ice::Provider> provider,
                                            std::optional<boost::asio::any_io_executor> iceExecutor,
                                            std::shared_ptr<cluster::Link> link)
{
  if (!link)
  {
    auto local = cluster::NewLocal("100.100.0.0/16", mesh::defaultMaxPeers);
    if (!local)
      return local.error();
    link = std::move(*local);
  }
  std::shared_ptr<Hub> hub(new Hub(authRequired, link, std::move(provider), std::move(iceExecutor)));
  // The link calls back only while the hub exists; a call that races the
  // hub's end finds nothing to lock.
  std::weak_ptr<Hub> weak = hub;
  cluster::Handlers h;
  h.localDevices = [weak](const std::string& wallet) {
    auto self = weak.lock();
    return self ? self->localDevices(wallet) : std::vector<cluster::Device>{};
  };
  h.remoteDevices = [weak](const std::string& wallet, const std::string& node,
                           std::vector<cluster::Device> devices) {
    if (auto self = weak.lock())
      self->setRemote(wallet, node, std::move(devices));
  };
  h.nodeGone = [weak](const std::string& node) {
    if (auto self = weak.lock())
      self->dropNode(node);
  };
  h.walletDropped = [weak](const std::string& wallet) {
    if (auto self = weak.lock())
      self->dropWallet(wallet);
  };
  h.deliver = [weak](std::string_view wallet, const std::vector<std::string_view>& targets, Message encoded) {
    if (auto self = weak.lock())
      self->deliverRemote(wallet, targets, std::move(encoded));
  };
  h.peersChanged = [weak](const std::string& wallet) {
    if (auto self = weak.lock())
      self->broadcastPeers(wallet);
  };
  link->start(std::move(h));
  return hub;
}

Hub::Hub(bool authRequired, std::shared_ptr<cluster::Link> link, std::shared_ptr<ice::Provider> provider,
         std::optional<boost::asio::any_io_executor> iceExecutor)
    : link_(std::move(link)), authRequired_(authRequired), ice_(std::move(provider)),
      clock_([] { return std::chrono::system_clock::now(); }), iceExecutor_(std::move(iceExecutor))
{}

Hub::~Hub()
{
  // The link's threads may still be answering an enrolment through a client
  // that refers to this hub: they end before anything here goes.
  link_.reset();
}

const Hub::ByID* Hub::walletLocked(std::string_view wallet) const
{
  auto it = clients_.find(wallet);
  return it == clients_.end() ? nullptr : &it->second;
}

Client* Hub::findLocked(std::string_view wallet, std::string_view id) const
{
  const ByID* group = walletLocked(wallet);
  if (!group)
    return nullptr;
  auto it = group->find(id);
  return it == group->end() ? nullptr : it->second.get();
}

bool Hub::Add(const std::shared_ptr<Client>& c)
{
  std::size_t n;
  {
    std::unique_lock lock(mu_);
    if (draining_)
    {
      lock.unlock();
      c->close(1001);
      return false;
    }
    ByID& group = clients_[c->wallet];
    // Registering an identifier another hub already holds makes this one the
    // newer, whatever the clocks of the two machines say.
    if (const cluster::Device* there = remoteLocked(c->wallet, c->id, nullptr))
      c->since =
          std::max(c->since, std::chrono::system_clock::time_point(std::chrono::milliseconds(there->at + 1)));
    auto [it, inserted] = group.try_emplace(c->id, c);
    if (inserted)
      ++count_;
    else if (it->second != c)
    {
      // Only a client of the same wallet can get here: identifiers of other
      // wallets live in other groups and are never touched.
      it->second->close();
      it->second = c;
    }
    n = count_;
  }
  // Every field is the client's own text: each is cut to the log's bound.
  common::logf("signaling: + {} role={} name={} ({} online)", common::escapeControls(common::clip(c->id)),
               common::escapeControls(common::clip(c->role)), common::quote(common::clip(c->name)), n);
  sendDeviceList(c->wallet);
  link_->walletChanged(c->wallet);
  return true;
}

void Hub::Remove(const Client& c)
{
  bool removed = false;
  std::size_t n;
  {
    std::unique_lock lock(mu_);
    auto group = clients_.find(c.wallet);
    if (group != clients_.end())
    {
      auto it = group->second.find(c.id);
      if (it != group->second.end() && it->second.get() == &c)
      {
        group->second.erase(it);
        // The other hubs' devices stay until the link stops following the
        // wallet: a client of it arriving before then must find them.
        if (group->second.empty())
          clients_.erase(group);
        --count_;
        removed = true;
      }
    }
    n = count_;
  }
  if (!removed)
    return;
  common::logf("signaling: - {} ({} online)", common::escapeControls(common::clip(c.id)), n);
  sendDeviceList(c.wallet);
  link_->walletChanged(c.wallet);
}

void Hub::setRegistration(Client& c, Registration fields, std::string wallet)
{
  auto since = now();
  std::unique_lock lock(mu_);
  if (wallet != c.wallet)
    c.forgetRoster();
  c.id = std::move(fields.id);
  c.role = std::move(fields.role);
  c.name = std::move(fields.name);
  c.platform = std::move(fields.platform);
  c.version = std::move(fields.version);
  c.wallet = std::move(wallet);
  c.since = since;
}

bool Hub::relay(std::string_view wallet, std::string_view from, std::string_view to, std::string_view type,
                std::string_view payload)
{
  std::string node;
  {
    std::shared_lock lock(mu_);
    if (!findLocked(wallet, from))
      return false;
    if (Client* target = findLocked(wallet, to))
    {
      target->sendJSON(Relayed{type, from, payload});
      return true;
    }
    if (!remoteLocked(wallet, to, &node))
      return false;
  }
  return link_->send(node, std::string(wallet), std::string(to),
                     std::make_shared<const std::string>(marshal(Relayed{type, from, payload})));
}

bool Hub::relay(std::string_view wallet, std::string_view from, std::string_view to, const Message& encoded)
{
  std::string node;
  {
    std::shared_lock lock(mu_);
    if (!findLocked(wallet, from))
      return false;
    if (Client* target = findLocked(wallet, to))
    {
      target->trySend(encoded);
      return true;
    }
    if (!remoteLocked(wallet, to, &node))
      return false;
  }
  return link_->send(node, std::string(wallet), std::string(to), encoded);
}

std::size_t Hub::relayGroup(std::string_view wallet, std::string_view from,
                            const std::vector<std::string>& targets, const Message& encoded)
{
  std::size_t reached = 0;
  // Hub key -> its targets, in the order given.
  std::vector<std::pair<std::string, std::vector<std::string>>> elsewhere;
  {
    std::shared_lock lock(mu_);
    if (!findLocked(wallet, from))
      return 0;
    std::string node;
    for (const auto& to : targets)
    {
      if (Client* target = findLocked(wallet, to))
      {
        target->trySend(encoded);
        ++reached;
        continue;
      }
      if (!remoteLocked(wallet, to, &node))
        continue;
      auto it =
          std::find_if(elsewhere.begin(), elsewhere.end(), [&](const auto& e) { return e.first == node; });
      if (it == elsewhere.end())
        it = elsewhere.insert(elsewhere.end(), {node, {}});
      it->second.push_back(to);
    }
  }
  for (const auto& [node, to] : elsewhere)
    if (link_->sendGroup(node, std::string(wallet), to, encoded))
      reached += to.size();
  return reached;
}

const cluster::Device* Hub::remoteLocked(std::string_view wallet, std::string_view id,
                                         std::string* node) const
{
  auto hubs = remote_.find(wallet);
  if (hubs == remote_.end())
    return nullptr;
  // Two hubs may hold the identifier for a moment during a replacement:
  // the newer registration is the one that stays.
  const cluster::Device* best = nullptr;
  const std::string* bestNode = nullptr;
  for (const auto& [hubKey, devices] : hubs->second)
    for (const auto& d : devices)
      if (d.id == id && (!best || d.at > best->at || (d.at == best->at && hubKey > *bestNode)))
      {
        best = &d;
        bestNode = &hubKey;
      }
  if (best && node)
    *node = *bestNode;
  return best;
}

Devices Hub::deviceListFor(const std::string& wallet) const
{
  std::shared_lock lock(mu_);
  return deviceListForLocked(wallet);
}

template <class Local, class Remote>
void Hub::visitListLocked(std::string_view wallet, Local&& local, Remote&& remote) const
{
  const ByID* group = walletLocked(wallet);
  if (!group)
    return;
  for (const auto& [id, c] : *group)
    local(*c);
  auto hubs = remote_.find(wallet);
  if (hubs == remote_.end())
    return;
  // One row per identifier: a local client, else the newest elsewhere (two
  // hubs hold one for a moment during a replacement).
  std::unordered_map<std::string_view, std::pair<const cluster::Device*, const std::string*>> newest;
  for (const auto& [hubKey, devices] : hubs->second)
    for (const auto& r : devices)
    {
      if (group->contains(r.id))
        continue;
      auto [it, fresh] = newest.try_emplace(r.id, &r, &hubKey);
      const cluster::Device* best = it->second.first;
      if (!fresh && (r.at > best->at || (r.at == best->at && hubKey > *it->second.second)))
        it->second = {&r, &hubKey};
    }
  for (const auto& [hubKey, devices] : hubs->second)
    for (const auto& r : devices)
    {
      auto it = newest.find(r.id);
      if (it != newest.end() && it->second.first == &r)
        remote(r);
    }
}

Devices Hub::deviceListForLocked(std::string_view wallet) const
{
  Devices d;
  if (const ByID* group = walletLocked(wallet))
    d.List.reserve(group->size());
  visitListLocked(
      wallet,
      [&](const Client& c) {
        d.List.push_back(DeviceInfo{c.id, c.name, c.role, c.platform, c.version, c.wallet, sinceText(c)});
      },
      [&](const cluster::Device& r) { d.List.push_back(listRow(r)); });
  return d;
}

std::string Hub::encodedDeviceList(std::string_view wallet) const
{
  std::shared_lock lock(mu_);
  return encodedDeviceListLocked(wallet);
}

std::string Hub::encodedDeviceListLocked(std::string_view wallet) const
{
  const ByID* group = walletLocked(wallet);
  DevicesWriter w(group ? group->size() : 0);
  visitListLocked(
      wallet, [&](const Client& c) { w.row(c.id, c.name, c.role, c.platform, c.version, c.wallet, c.since); },
      [&](const cluster::Device& r) {
        w.row(r.id, r.name, r.role, r.platform, r.version, r.wallet, r.since);
      });
  return w.take();
}

void Hub::sendDeviceList(std::string_view wallet)
{
  std::shared_lock lock(mu_);
  const ByID* group = walletLocked(wallet);
  if (!group)
    return;
  auto msg = std::make_shared<const std::string>(encodedDeviceListLocked(wallet));
  for (const auto& [id, c] : *group)
    c->trySendList(msg);
}

void Hub::broadcastPeers(const std::string& wallet)
{
  // Other hubs' enrolments arrive for every wallet of the cluster; most have
  // no client here, and their rosters are not worth a copy.
  {
    std::shared_lock lock(mu_);
    if (!walletLocked(wallet))
      return;
  }
  // Built outside the lock: the version orders snapshots, so one built
  // earlier but queued later is ignored by every client.
  mesh::Roster roster = link_->peers(wallet);
  if (roster.peers.empty())
    return;
  auto msg = std::make_shared<const std::string>(marshalPeers(encodePeerArray(roster.peers)));
  std::shared_lock lock(mu_);
  if (const ByID* group = walletLocked(wallet))
    for (const auto& [id, c] : *group)
      c->trySendRoster(msg, roster.version);
}

void Hub::sendICE(std::shared_ptr<Client> c)
{
  if (!ice::Enabled(ice_.get()))
    return;
  if (!iceExecutor_)
    return runICE(c);
  // The hub outlives its executor's work (see NewHub), so `this` stays valid.
  boost::asio::post(*iceExecutor_, [this, c = std::move(c)] {
    try
    {
      runICE(c);
    }
    catch (const std::exception& e)
    {
      common::logf("signaling: ice: {}", e.what());
    }
  });
}

void Hub::runICE(const std::shared_ptr<Client>& c)
{
  std::string wallet;
  {
    std::shared_lock lock(mu_);
    wallet = c->wallet;
  }
  auto servers = ice_->Servers(wallet);
  if (servers.empty())
    return;
  auto msg = std::make_shared<const std::string>(marshal(ICEMsg{std::move(servers)}));
  std::shared_lock lock(mu_);
  c->trySend(std::move(msg));
}

void Hub::enrolled(Client& c, const std::string& wallet, common::Result<mesh::Peer> peer, mesh::Roster roster)
{
  if (!peer)
  {
    counters().meshRefused.add();
    std::shared_lock lock(mu_);
    c.sendJSON(ErrorMsg{"error", peer.error().text()});
    return;
  }
  counters().meshEnrolled.add();
  // One encoding of the roster for the reply and for every client of the
  // wallet, all made before the lock.
  const std::string array = encodePeerArray(roster.peers);
  auto reply = std::make_shared<const std::string>(marshalEnrolled(*peer, link_->cidr(), array));
  auto peers = std::make_shared<const std::string>(marshalPeers(array));
  std::shared_lock lock(mu_);
  if (c.wallet == wallet)
    c.trySendEnrolled(std::move(reply), peers, roster.version);
  if (const ByID* group = walletLocked(wallet))
    for (const auto& [id, other] : *group)
      if (other.get() != &c)
        other->trySendRoster(peers, roster.version);
}

void Hub::closeAll()
{
  {
    std::unique_lock lock(mu_);
    draining_ = true;
    for (const auto& [wallet, group] : clients_)
      for (const auto& [id, c] : group)
        c->close(1001);
  }
  std::lock_guard lock(openMu_);
  openDraining_ = true;
  for (Client* c : open_)
    c->close(1001);
}

void Hub::opened(Client& c)
{
  std::lock_guard lock(openMu_);
  open_.insert(&c);
  if (openDraining_)
    c.close(1001);
}

void Hub::gone(Client& c)
{
  std::lock_guard lock(openMu_);
  open_.erase(&c);
}

std::size_t Hub::openCount() const
{
  std::lock_guard lock(openMu_);
  return open_.size();
}

std::vector<cluster::Device> Hub::localDevices(const std::string& wallet) const
{
  std::vector<cluster::Device> out;
  std::shared_lock lock(mu_);
  const ByID* group = walletLocked(wallet);
  if (!group)
    return out;
  out.reserve(group->size());
  for (const auto& [id, c] : *group)
    out.push_back(describe(*c));
  return out;
}

void Hub::setRemote(const std::string& wallet, const std::string& node, std::vector<cluster::Device> devices)
{
  std::vector<std::shared_ptr<Client>> replaced;
  {
    std::unique_lock lock(mu_);
    const ByID* group = walletLocked(wallet);
    const std::string& self = link_->self();
    for (const auto& d : devices)
    {
      if (!group)
        break;
      auto it = group->find(d.id);
      if (it == group->end())
        continue;
      const auto at =
          std::chrono::duration_cast<std::chrono::milliseconds>(it->second->since.time_since_epoch()).count();
      // The same rule on every hub, and each hub closes only its own: the
      // later registration stays, the higher hub key breaks a tie.
      if (d.at > at || (d.at == at && node > self))
        replaced.push_back(it->second);
    }
    auto& hubs = remote_[wallet];
    if (devices.empty())
      hubs.erase(node);
    else
      hubs[node] = std::move(devices);
  }
  for (const auto& c : replaced)
    c->close();
  sendDeviceList(wallet);
}

void Hub::dropNode(const std::string& node)
{
  std::vector<std::string> changed;
  {
    std::unique_lock lock(mu_);
    for (auto& [wallet, hubs] : remote_)
      if (hubs.erase(node) > 0)
        changed.push_back(wallet);
  }
  for (const auto& wallet : changed)
    sendDeviceList(wallet);
}

void Hub::dropWallet(const std::string& wallet)
{
  {
    std::unique_lock lock(mu_);
    if (remote_.erase(wallet) == 0)
      return;
  }
  // A client that arrived while the link let go saw the old view.
  sendDeviceList(wallet);
}

void Hub::deliverRemote(std::string_view wallet, const std::vector<std::string_view>& targets,
                        Message encoded)
{
  std::shared_lock lock(mu_);
  for (std::string_view to : targets)
    if (Client* target = findLocked(wallet, to))
      target->trySend(encoded);
}

std::string Hub::newID()
{
  std::uint8_t b[6];
  common::randomBytes(b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(12, '0');
  for (std::size_t i = 0; i < sizeof b; ++i)
  {
    id[2 * i] = hex[b[i] >> 4];
    id[2 * i + 1] = hex[b[i] & 0xF];
  }
  return id;
}

std::size_t Hub::count() const
{
  std::shared_lock lock(mu_);
  return count_;
}

std::size_t Hub::walletCount() const
{
  std::shared_lock lock(mu_);
  return clients_.size();
}

} // namespace hub::signaling
