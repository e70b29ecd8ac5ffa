#pragma once
// The roster of the mesh overlay: one record per public key, never removed.

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "mesh/allocator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hub::mesh {

struct Peer
{
  std::string ID;
  std::string Name;
  std::string Role;
  std::string PublicKey;
  std::string MeshIP;
  std::string Endpoint;      // omitted from JSON when empty
  std::int64_t LastSeen = 0; // Unix seconds
};

/// Writes `p` as {"id","name","role","publicKey","meshIP"[,"endpoint"],"lastSeen"}.
void writeJson(common::JsonWriter& w, const Peer& p);

class Coordinator
{
public:
  /// Whole seconds since the Unix epoch.
  using Clock = std::function<std::int64_t()>;

  friend common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr, Clock nowUnix);

  /// The prefix text exactly as given.
  const std::string& CIDR() const noexcept;

  /// Errors: "mesh: empty public key"; the allocator's exhaustion error.
  /// Returns a copy. Any thread.
  common::Result<Peer> Enroll(const std::string& id, const std::string& name, const std::string& role,
                              const std::string& publicKey, const std::string& endpoint);

  /// Copies of every record, in no particular order. Any thread.
  std::vector<Peer> Peers() const;

  /// Number of enrolled peers. Any thread.
  std::size_t peerCount() const;
  /// Addresses the pool can still hand out. Any thread.
  double addressesLeft() const;

private:
  Coordinator(std::unique_ptr<Allocator> alloc, std::string cidr, Clock nowUnix);

  mutable std::shared_mutex mu_;
  const std::unique_ptr<Allocator> alloc_;
  const std::string cidr_;
  const Clock nowUnix_;
  std::unordered_map<std::string, Peer> peers_;
};

/// Error: the allocator's "mesh: bad cidr {quoted cidr}: {cause}", unchanged.
common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr);
/// The same with the wall clock replaced (tests).
common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr,
                                                            Coordinator::Clock nowUnix);

} // namespace hub::mesh
