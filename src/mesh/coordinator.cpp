#include "mesh/coordinator.hpp"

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

common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr)
{
  return NewCoordinator(cidr, [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  });
}

common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr, Coordinator::Clock nowUnix)
{
  auto alloc = NewAllocator(cidr);
  if (!alloc)
    return alloc.error();
  return std::unique_ptr<Coordinator>(
      new Coordinator(std::move(*alloc), std::string(cidr), std::move(nowUnix)));
}

Coordinator::Coordinator(std::unique_ptr<Allocator> alloc, std::string cidr, Clock nowUnix)
    : alloc_(std::move(alloc)), cidr_(std::move(cidr)), nowUnix_(std::move(nowUnix))
{}

const std::string& Coordinator::CIDR() const noexcept
{
  return cidr_;
}

common::Result<Peer> Coordinator::Enroll(const std::string& id, const std::string& name,
                                         const std::string& role, const std::string& publicKey,
                                         const std::string& endpoint)
{
  if (publicKey.empty())
    return common::Error("mesh: empty public key");
  // The allocator's lock is taken and released before ours: the two are never nested.
  auto addr = alloc_->Allocate(publicKey);
  if (!addr)
    return addr.error();

  std::unique_lock lock(mu_);
  auto [it, fresh] = peers_.try_emplace(publicKey);
  Peer& p = it->second;
  if (fresh)
  {
    p.PublicKey = publicKey;
    p.MeshIP = addressText(*addr);
  }
  p.ID = id;
  p.Name = name;
  p.Role = role;
  if (!endpoint.empty())
    p.Endpoint = endpoint;
  p.LastSeen = nowUnix_();
  return p;
}

std::vector<Peer> Coordinator::Peers() const
{
  std::shared_lock lock(mu_);
  std::vector<Peer> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_)
    out.push_back(p);
  return out;
}

std::size_t Coordinator::peerCount() const
{
  std::shared_lock lock(mu_);
  return peers_.size();
}

double Coordinator::addressesLeft() const
{
  return alloc_->remaining();
}

} // namespace hub::mesh
