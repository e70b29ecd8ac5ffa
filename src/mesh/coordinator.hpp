#pragma once
// The rosters of the mesh overlay: one overlay per wallet, each with its own
// allocator over the hub's prefix, one record per public key, never removed.
//
// Devices are grouped, listed and allowed to reach each other by their
// wallet, and the overlay follows the same rule: a wallet's roster holds only
// what its own clients enrolled, so no wallet can read, overwrite or use up
// the peers of another. The same public key in two wallets is two records,
// each with its wallet's address.

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "mesh/allocator.hpp"

#include <atomic>
#include <cstddef>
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

/// The longest public key and endpoint an enrolment may carry, in bytes.
inline constexpr std::size_t maxFieldBytes = 1024;
/// Records in all wallets together, unless the hub is told otherwise.
inline constexpr std::size_t defaultMaxPeers = 1'000'000;

/// One wallet's roster at one moment. `version` grows with every change of
/// that roster on this hub, so of two snapshots the later one can be told
/// apart whatever order they arrive in; 0 is the roster of a wallet that has
/// none.
struct Roster
{
  std::uint64_t version = 0;
  std::vector<Peer> peers;
};

/// The checks every mesh store applies before it touches anything. Errors:
/// "mesh: empty public key", "mesh: public key longer than 1024 bytes",
/// "mesh: endpoint longer than 1024 bytes".
common::Status checkEnrolment(std::string_view publicKey, std::string_view endpoint);
/// The refusal of a record past the hub's limit:
/// "mesh: peer limit of {maxPeers} reached".
common::Error peerLimitError(std::size_t maxPeers);

class Coordinator
{
public:
  /// Whole seconds since the Unix epoch.
  using Clock = std::function<std::int64_t()>;

  friend common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr, Clock nowUnix,
                                                                     std::size_t maxPeers);

  /// The prefix text exactly as given.
  const std::string& CIDR() const noexcept;

  /// Enrols `publicKey` in `wallet`'s overlay, made at the wallet's first
  /// successful enrolment. A known key keeps its record and address and never
  /// counts against a limit. Errors, each with nothing changed: those of
  /// checkEnrolment; peerLimitError when a new record would pass the hub's
  /// limit; the allocator's "mesh: address pool {prefix} exhausted" when the
  /// wallet holds as many records as the pool has addresses. Returns a copy.
  /// Any thread.
  common::Result<Peer> Enroll(const std::string& wallet, const std::string& id, const std::string& name,
                              const std::string& role, const std::string& publicKey,
                              const std::string& endpoint);

  /// Copies of `wallet`'s records in address order, with the roster's
  /// version. Any thread.
  Roster Peers(const std::string& wallet) const;

  /// Records in all wallets together. Any thread.
  std::size_t peerCount() const noexcept;
  /// Records the hub can still take before its limit. Any thread.
  double addressesLeft() const noexcept;
  /// Wallets with at least one record. Any thread.
  std::size_t walletCount() const;

private:
  // One wallet's overlay. Its lock covers the allocator's calls too (the
  // allocator's own lock is taken only inside it and nothing inside that),
  // so that "is this key known" and "take an address" are one decision.
  struct Overlay
  {
    explicit Overlay(std::unique_ptr<Allocator> a) : alloc(std::move(a)) {}
    mutable std::shared_mutex mu;
    const std::unique_ptr<Allocator> alloc;
    // In the order they were made, which within a wallet is address order.
    // Each record in a block of its own, so that the keys below can point
    // into the records while the list grows.
    std::vector<std::unique_ptr<Peer>> records;
    std::unordered_map<std::string_view, Peer*> byKey;
    std::uint64_t version = 0;
  };

  Coordinator(std::string cidr, Clock nowUnix, std::size_t maxPeers);

  Overlay* find(const std::string& wallet) const;
  // Counts a record in, or refuses it at the limit.
  bool reserve() noexcept;
  // A new record for `publicKey` in `o`, whose lock the caller holds for
  // writing: counted, given the next address, or refused with nothing changed.
  common::Result<Peer*> add(Overlay& o, const std::string& publicKey);
  void refresh(Peer& p, const std::string& id, const std::string& name, const std::string& role,
               const std::string& endpoint) const;

  // Guards `overlays_` only; never held while an overlay's lock is taken.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Overlay>> overlays_;
  const std::string cidr_;
  const Clock nowUnix_;
  const std::size_t maxPeers_;
  std::atomic<std::size_t> total_{0};
};

/// Error: the allocator's "mesh: bad cidr {quoted cidr}: {cause}", unchanged;
/// the prefix is checked here, before any wallet's overlay is made.
common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr,
                                                            std::size_t maxPeers = defaultMaxPeers);
/// The same with the wall clock replaced (tests).
common::Result<std::unique_ptr<Coordinator>> NewCoordinator(std::string_view cidr, Coordinator::Clock nowUnix,
                                                            std::size_t maxPeers = defaultMaxPeers);

} // namespace hub::mesh
