/*
 * Keeps one overlay of peer records per wallet and answers roster reads with copies. Enroll checks
 * its input, looks the wallet up with find, lets add count a record, take an address and index it,
 * and has refresh fill in the rest. The map's lock is released before an overlay's own lock is
 * taken, and the record total shared by the wallets is an atomic outside both. A wallet's first
 * record is built in a private overlay that is filed afterwards.
 */
#include "mesh/coordinator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace hub::mesh {

void writeJson(common::JsonWriter& w, const Peer& p)
{
  w.beginObject()
      .member("id", p.ID)
      .member("name", p.Name)
      .member("role", p.Role)
      .member("publicKey", p.PublicKey)
      .member("meshIP", p.MeshIP)
      .memberOmitEmpty("endpoint", p.Endpoint)
      .member("lastSeen", p.LastSeen)
      .endObject();
}

common::Status checkEnrolment(std::string_view publicKey, std::string_view endpoint)
{
  // The limits are inclusive: 1024 bytes pass and 1025 are refused. An empty endpoint passes, an
  // empty key does not.
  if (publicKey.empty())
    return common::Error("mesh: empty public key");
  // Every record is sent to every client of its wallet at each change and
  // kept for the life of the process: its size must be small and known.
  if (publicKey.size() > maxFieldBytes)
    return common::Error(fmt::format("mesh: public key longer than {} bytes", maxFieldBytes));
  if (endpoint.size() > maxFieldBytes)
    return common::Error(fmt::format("mesh: endpoint longer than {} bytes", maxFieldBytes));
  return {};
}

common::Error peerLimitError(std::size_t maxPeers)
{
  return common::Error(fmt::format("mesh: peer limit of {} reached", maxPeers));
}

common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr, std::size_t maxPeers)
{
  return NewCoordinator(
      cidr,
      [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      },
      maxPeers);
}

common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr, Coordinator::Clock nowUnix,
                                                            std::size_t maxPeers)
{
  // Each wallet's allocator is made from the same text later; a prefix that
  // parses now parses then.
  if (auto alloc = NewAllocator(cidr); !alloc)
    return alloc.error();
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<Coordinator>(new Coordinator(std::string(cidr), std::move(nowUnix), maxPeers));
}

Coordinator::Coordinator(std::string cidr, Clock nowUnix, std::size_t maxPeers)
    : cidr_(std::move(cidr)), nowUnix_(std::move(nowUnix)), maxPeers_(maxPeers)
{}

const std::string& Coordinator::CIDR() const noexcept
{
  return cidr_;
}

Coordinator::Overlay* Coordinator::find(const std::string& wallet) const
{
  std::shared_lock lock(mu_);
  auto it = overlays_.find(wallet);
  // Overlays are never removed, so the pointer outlives the lock.
  return it == overlays_.end() ? nullptr : it->second.get();
}

bool Coordinator::reserve() noexcept
{
  // A failed exchange reloads n, so the limit is checked again on the fresh total. With a limit of
  // 3 and a total of 2, two racing callers cannot both pass: one stores 3, the other then reads 3
  // and is refused.
  std::size_t n = total_.load(std::memory_order_relaxed);
  do
  {
    if (n >= maxPeers_)
      return false;
  } while (!total_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

common::Result<Peer*> Coordinator::add(Overlay& o, const std::string& publicKey)
{
  // Counted before the address is taken: the allocator never takes an address back, so a refusal
  // at the limit must not use one up.
  if (!reserve())
    return peerLimitError(maxPeers_);
  auto addr = o.alloc->Allocate(publicKey);
  if (!addr)
  {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return addr.error();
  }
  Peer& p = *o.records.emplace_back(std::make_unique<Peer>());
  p.PublicKey = publicKey;
  p.MeshIP = addressText(*addr);
  // The map's key is a view, so it must point at the record's own string and not at the argument.
  // PublicKey must not change after this.
  o.byKey.emplace(p.PublicKey, &p);
  return &p;
}

void Coordinator::refresh(Peer& p, const std::string& id, const std::string& name, const std::string& role,
                          const std::string& endpoint) const
{
  p.ID = id;
  p.Name = name;
  p.Role = role;
  // An empty endpoint keeps the last one reported.
  if (!endpoint.empty())
    p.Endpoint = endpoint;
  p.LastSeen = nowUnix_();
}

common::Result<Peer> Coordinator::Enroll(const std::string& wallet, const std::string& id,
                                         const std::string& name, const std::string& role,
                                         const std::string& publicKey, const std::string& endpoint)
{
  if (auto st = checkEnrolment(publicKey, endpoint); !st)
    return st.error();
  Overlay* o = find(wallet);
  if (!o)
  {
    // A wallet's first enrolment builds its overlay aside and files it only
    // once the record is in it, so a refused enrolment leaves no empty
    // overlay behind.
    auto alloc = NewAllocator(cidr_);
    if (!alloc)
      return alloc.error();
    auto made = std::make_unique<Overlay>(std::move(*alloc));
    // No lock is needed yet, as no other thread can reach this overlay.
    auto p = add(*made, publicKey);
    if (!p)
      return p.error();
    refresh(**p, id, name, role, endpoint);
    made->version = 1;
    // Copied before filing: once the overlay is in the map, another thread may change the record
    // under a lock not held here.
    Peer copy = **p;
    std::unique_lock lock(mu_);
    auto [it, fresh] = overlays_.try_emplace(wallet, std::move(made));
    if (fresh)
      return copy;
    // Another enrolment made the wallet's overlay first: ours goes, and this
    // one joins that overlay like any later enrolment.
    total_.fetch_sub(1, std::memory_order_relaxed);
    o = it->second.get();
  }
  // Held from the lookup to the copy, so two enrolments of one new key cannot both miss it and
  // make two records.
  std::unique_lock lock(o->mu);
  Peer* p;
  if (auto it = o->byKey.find(publicKey); it != o->byKey.end())
    p = it->second;
  else
  {
    auto added = add(*o, publicKey);
    if (!added)
      return added.error();
    p = *added;
  }
  refresh(*p, id, name, role, endpoint);
  // Grows on a repeat enrolment too, since LastSeen is rewritten; a refusal returns earlier and
  // leaves it alone.
  ++o->version;
  return *p;
}

Roster Coordinator::Peers(const std::string& wallet) const
{
  Roster r;
  const Overlay* o = find(wallet);
  if (!o)
    return r;
  // Version and records are read under one lock, so the number belongs to exactly these copies.
  std::shared_lock lock(o->mu);
  r.version = o->version;
  r.peers.reserve(o->records.size());
  for (const auto& p : o->records)
    r.peers.push_back(*p);
  return r;
}

std::size_t Coordinator::peerCount() const noexcept
{
  // May briefly include a record that is counted but not yet filed, or about to be refused.
  return total_.load(std::memory_order_relaxed);
}

double Coordinator::addressesLeft() const noexcept
{
  const std::size_t n = peerCount();
  // Measured against the record limit, not an address pool: a limit of 5 with 3 records gives 2.
  return n >= maxPeers_ ? 0.0 : static_cast<double>(maxPeers_ - n);
}

std::size_t Coordinator::walletCount() const
{
  std::shared_lock lock(mu_);
  return overlays_.size();
}

} // namespace hub::mesh
