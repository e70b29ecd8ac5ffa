#pragma once
// What the signaling hub needs from the other hubs: presence, delivery to a
// device held elsewhere, and the mesh roster. One process alone is simply
// the implementation with nobody else to tell (Local); Nats shares the view
// over a NATS system.

#include "common/error.hpp"
#include "mesh/coordinator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hub::cluster {

/// One encoded outbound message, as the signaling queues hold them.
using Message = std::shared_ptr<const std::string>;

/// One registered device as hubs announce it to each other.
struct Device
{
  std::string id;
  std::string name;
  std::string role;
  std::string platform;
  std::string version;
  std::string wallet;
  std::string since;   // RFC 3339 text, empty when unknown
  std::int64_t at = 0; // registration time, ms since the epoch; orders replacement
};

/// A mesh enrolment, with the enrolling client's fields as registered. The
/// wallet chooses the overlay: each wallet has its own.
struct Enrolment
{
  std::string wallet;
  std::string id;
  std::string name;
  std::string role;
  std::string publicKey;
  std::string endpoint;
};

/// The outcome of an enrolment: the peer's record (or the error whose text
/// goes to the client) and its wallet's roster taken after it.
using EnrollDone = std::function<void(common::Result<mesh::Peer> peer, mesh::Roster roster)>;

/// What a link calls on the hub. Each is called from the link's own worker
/// thread, one at a time, never with a lock of the link held (deliver: see
/// there).
struct Handlers
{
  /// This hub's devices of `wallet`, in the registry's current state.
  std::function<std::vector<Device>(const std::string& wallet)> localDevices;
  /// Hub `node` now holds exactly `devices` of `wallet` (empty: none).
  std::function<void(const std::string& wallet, const std::string& node, std::vector<Device> devices)>
      remoteDevices;
  /// Hub `node` is gone: drop every device it held.
  std::function<void(const std::string& node)> nodeGone;
  /// The link no longer follows `wallet` (no local client of it was left
  /// when it looked): forget every other hub's devices of it. The view of a
  /// wallet changes only through these calls, in the link's order, so it is
  /// whole whenever the link follows the wallet.
  std::function<void(const std::string& wallet)> walletDropped;
  /// A message relayed by another hub for the local clients (wallet, to)
  /// for each `to` of `targets`, in order (repeats included). Called from
  /// the link's delivery thread.
  std::function<void(std::string_view wallet, const std::vector<std::string_view>& targets, Message encoded)>
      deliver;
  /// The mesh roster of `wallet` changed (another hub enrolled a key in it).
  std::function<void(const std::string& wallet)> peersChanged;
};

/// Threads: every operation may be called from any thread and never waits
/// for the network; work that needs the network runs on the link's threads.
class Link
{
public:
  virtual ~Link() = default;

  /// Installs the hub's handlers and starts the link's own work. Called once,
  /// before any other operation.
  virtual void start(Handlers handlers) = 0;

  /// The set of local devices of `wallet` changed (a register or a leave).
  virtual void walletChanged(const std::string& wallet) = 0;

  /// Hands `encoded` for the client (wallet, to) to hub `node`. Returns false
  /// when it cannot even be queued for sending (no such hub, link closed,
  /// no connection to the other hubs right now): the sender is told
  /// "peer-offline" rather than the message arriving late. Any thread; it
  /// may write to the link's socket itself (never waiting for a reply).
  virtual bool send(const std::string& node, const std::string& wallet, const std::string& to,
                    Message encoded) = 0;

  /// The same for several clients of one wallet on hub `node`: one message
  /// to that hub, whatever the number of targets.
  virtual bool sendGroup(const std::string& node, const std::string& wallet,
                         const std::vector<std::string>& to, const Message& encoded) = 0;

  /// Enrols a key in the mesh; `done` runs once, on the caller's thread when
  /// the answer is at hand, otherwise on a thread of the link.
  virtual void enroll(Enrolment e, EnrollDone done) = 0;

  /// Copies of the records of `wallet`'s roster, with its version.
  virtual mesh::Roster peers(const std::string& wallet) const = 0;

  /// The mesh prefix text.
  virtual const std::string& cidr() const = 0;

  /// Figures for the metrics: records in all wallets, and records the hub
  /// can still take before --mesh-max-peers.
  virtual std::size_t peerCount() const = 0;
  virtual double addressesLeft() const = 0;

  /// This hub's key among the hubs; orders ties in replacement. Empty alone.
  virtual const std::string& self() const = 0;

  /// Graceful departure: tells the other hubs at once that this hub's
  /// devices are gone and announces nothing after that. Bounded in time.
  virtual void leave() = 0;
};

/// The single process: no other hub, the roster in memory. Enrolment is
/// synchronous, exactly as without clustering.
class Local final : public Link
{
public:
  friend common::Result<std::unique_ptr<Local>> NewLocal(std::string_view cidr, std::size_t maxPeers);

  void start(Handlers) override {}
  void walletChanged(const std::string&) override {}
  bool send(const std::string&, const std::string&, const std::string&, Message) override { return false; }
  bool sendGroup(const std::string&, const std::string&, const std::vector<std::string>&,
                 const Message&) override
  {
    return false;
  }
  void enroll(Enrolment e, EnrollDone done) override;
  mesh::Roster peers(const std::string& wallet) const override { return mesh_->Peers(wallet); }
  const std::string& cidr() const override { return mesh_->CIDR(); }
  std::size_t peerCount() const override { return mesh_->peerCount(); }
  double addressesLeft() const override { return mesh_->addressesLeft(); }
  const std::string& self() const override { return self_; }
  void leave() override {}

  mesh::Coordinator& coordinator() noexcept { return *mesh_; }

private:
  explicit Local(std::unique_ptr<mesh::Coordinator> mesh) : mesh_(std::move(mesh)) {}

  std::unique_ptr<mesh::Coordinator> mesh_;
  const std::string self_;
};

/// Error: the coordinator's, which a valid prefix never produces.
common::Result<std::unique_ptr<Local>> NewLocal(std::string_view cidr,
                                                std::size_t maxPeers = mesh::defaultMaxPeers);

} // namespace hub::cluster
