#include "signaling/hub.hpp"

#include "common/logger.hpp"
#include "common/quote.hpp"

#include <boost/asio/post.hpp>

#include <openssl/rand.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace hub::signaling {

common::Result<std::shared_ptr<Hub>>
Hub::NewHub(bool authRequired, std::shared_ptr<ice::Provider> provider,
            std::optional<boost::asio::any_io_executor> iceExecutor)
{
  auto mesh = mesh::Coordinator::NewCoordinator("100.100.0.0/16");
  if (!mesh)
    return mesh.error();
  return std::shared_ptr<Hub>(
      new Hub(authRequired, std::move(*mesh), std::move(provider), std::move(iceExecutor)));
}

Hub::Hub(bool authRequired, std::unique_ptr<mesh::Coordinator> mesh,
         std::shared_ptr<ice::Provider> provider,
         std::optional<boost::asio::any_io_executor> iceExecutor)
    : mesh_(std::move(mesh)), authRequired_(authRequired), ice_(std::move(provider)),
      clock_([] { return std::chrono::system_clock::now(); })
{
  if (iceExecutor)
    iceExecutor_ = std::move(*iceExecutor);
  else
  {
    ownPool_.emplace(1);
    iceExecutor_ = ownPool_->get_executor();
  }
}

Hub::~Hub()
{
  if (ownPool_)
    ownPool_->join();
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

void Hub::Add(const std::shared_ptr<Client>& c)
{
  std::size_t n;
  {
    std::unique_lock lock(mu_);
    ByID& group = clients_[c->wallet];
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
  common::logf("signaling: + {} role={} name={} ({} online)", common::escapeControls(c->id),
               common::escapeControls(c->role), common::quote(c->name), n);
  sendDeviceList(c->wallet);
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
  common::logf("signaling: - {} ({} online)", common::escapeControls(c.id), n);
  sendDeviceList(c.wallet);
}

void Hub::setRegistration(Client& c, Registration fields, std::string wallet)
{
  auto since = now();
  std::unique_lock lock(mu_);
  c.id = std::move(fields.id);
  c.role = std::move(fields.role);
  c.name = std::move(fields.name);
  c.platform = std::move(fields.platform);
  c.version = std::move(fields.version);
  c.wallet = std::move(wallet);
  c.since = since;
}

bool Hub::relay(std::string_view wallet, std::string_view from, std::string_view to,
                std::string_view type, std::string_view payload)
{
  std::shared_lock lock(mu_);
  Client* target = findLocked(wallet, to);
  if (!target || !findLocked(wallet, from))
    return false;
  target->sendJSON(Relayed{type, from, payload});
  return true;
}

bool Hub::relay(std::string_view wallet, std::string_view from, std::string_view to,
                const Message& encoded)
{
  std::shared_lock lock(mu_);
  Client* target = findLocked(wallet, to);
  if (!target || !findLocked(wallet, from))
    return false;
  target->trySend(encoded);
  return true;
}

Devices Hub::deviceListFor(const std::string& wallet) const
{
  std::shared_lock lock(mu_);
  return deviceListForLocked(wallet);
}

Devices Hub::deviceListForLocked(std::string_view wallet) const
{
  Devices d;
  const ByID* group = walletLocked(wallet);
  if (!group)
    return d;
  d.List.reserve(group->size());
  for (const auto& [id, c] : *group)
  {
    DeviceInfo& row = d.List.emplace_back();
    row.ID = c->id;
    row.Name = c->name;
    row.Role = c->role;
    row.Platform = c->platform;
    row.Version = c->version;
    row.Wallet = c->wallet;
    if (c->since != std::chrono::system_clock::time_point{})
      row.Since = formatSince(c->since);
  }
  return d;
}

void Hub::sendDeviceList(std::string_view wallet)
{
  std::shared_lock lock(mu_);
  const ByID* group = walletLocked(wallet);
  if (!group)
    return;
  auto bytes = marshal(deviceListForLocked(wallet));
  if (!bytes)
  {
    common::logf("signaling: marshal roster: {}", bytes.error().text());
    return;
  }
  auto msg = std::make_shared<const std::string>(std::move(*bytes));
  for (const auto& [id, c] : *group)
    c->trySendList(msg);
}

void Hub::broadcastPeers()
{
  auto bytes = marshal(PeersMsg{mesh_->Peers()});
  if (!bytes)
  {
    common::logf("signaling: marshal peers: {}", bytes.error().text());
    return;
  }
  auto msg = std::make_shared<const std::string>(std::move(*bytes));
  std::shared_lock lock(mu_);
  for (const auto& [wallet, group] : clients_)
    for (const auto& [id, c] : group)
      c->trySend(msg);
}

void Hub::sendICE(std::shared_ptr<Client> c)
{
  // A task on the hub's executor, never a thread per call. The hub outlives
  // its executor's work (see NewHub), so `this` stays valid.
  boost::asio::post(iceExecutor_, [this, c = std::move(c)] {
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
  if (!ice_)
    return;
  std::string wallet;
  {
    std::shared_lock lock(mu_);
    wallet = c->wallet;
  }
  auto servers = ice_->Servers(wallet);
  if (servers.empty())
    return;
  auto bytes = marshal(ICEMsg{std::move(servers)});
  if (!bytes)
  {
    common::logf("signaling: marshal: {}", bytes.error().text());
    return;
  }
  auto msg = std::make_shared<const std::string>(std::move(*bytes));
  std::shared_lock lock(mu_);
  c->trySend(std::move(msg));
}

std::string Hub::newID()
{
  unsigned char b[6];
  bool ok = false;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt)
    ok = RAND_bytes(b, sizeof b) == 1;
  if (!ok)
  {
    // The client cannot be told, and refusing it would leave it hanging, so
    // it gets an identifier that is unique within this process instead of an
    // unguessable one, and the operator gets a line.
    static const std::uint64_t base = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v = base + counter.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < sizeof b; ++i)
      b[i] = static_cast<unsigned char>(v >> (8 * i));
    common::logLine("signaling: random source failed, identifier not random");
  }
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
