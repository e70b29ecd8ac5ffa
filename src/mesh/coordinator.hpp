#pragma once
// The roster of the mesh overlay: one record per public key, never removed.

#include "common/error.hpp"
#include "common/json_writer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hub::mesh {

struct Peer
{
  std::string ID;
  std::string Name;
  std::string Role;
  std::string PublicKey;
  std::string MeshIP;
  std::string Endpoint;  // omitted from JSON when empty
  std::int64_t LastSeen = 0; // Unix seconds
};

/// Writes `p` as {"id","name","role","publicKey","meshIP"[,"endpoint"],"lastSeen"}.
void writeJson(common::JsonWriter& w, const Peer& p);

class Coordinator
{
public:
  /// Error: the allocator's "mesh: bad cidr %q: %w", unchanged.
  static common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr);

  /// The prefix text exactly as given.
  const std::string& CIDR() const noexcept;

  /// Errors: "mesh: empty public key"; the allocator's exhaustion error.
  /// Returns a copy. Any thread.
  common::Result<Peer> Enroll(const std::string& id, const std::string& name,
                              const std::string& role, const std::string& publicKey,
                              const std::string& endpoint);

  /// Copies of every record, in no particular order. Any thread.
  std::vector<Peer> Peers() const;
};

} // namespace hub::mesh
