#pragma once
// The registry of registered clients and the routing between them.

#include "cluster/link.hpp"
#include "common/error.hpp"
#include "ice/ice.hpp"
#include "mesh/coordinator.hpp"
#include "signaling/client.hpp"
#include "signaling/message.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hub::signaling {

/// Identifiers are scoped by wallet: the registry maps (wallet, identifier)
/// to a client, so a client can only ever displace a client of its own
/// wallet, and every look-up happens inside the sender's wallet.
///
/// Threads: every public operation may be called from any thread. `mu_` is the
/// hub's only lock; it is never held while the coordinator or the provider is
/// called, and while held the hub only looks up, encodes, queues and closes.
class Hub
{
public:
  /// The wall clock, which setClock replaces for tests.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  friend common::Result<std::shared_ptr<Hub>> NewHub(bool authRequired,
                                                     std::shared_ptr<ice::Provider> provider,
                                                     std::optional<boost::asio::any_io_executor> iceExecutor,
                                                     std::shared_ptr<cluster::Link> link);

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  /// Stops the link.
  ~Hub();

  /// Files `c` under (wallet, id), closing an older client filed there, logs
  /// "signaling: + {id} role={role} name={quoted name} ({n} online)" and
  /// queues the wallet's new device list to the wallet's clients. Once
  /// closeAll has run, files nothing: `c` is asked to close with 1001 and
  /// the result is false.
  bool Add(const std::shared_ptr<Client>& c);

  /// Takes `c` out if and only if the registry holds this very client under
  /// its (wallet, id); then logs "signaling: - {id} ({n} online)" and queues
  /// the wallet's new device list to the wallet's remaining clients.
  /// Otherwise does nothing. Called by the read loop's teardown, when the
  /// peer's Close arrives, and by a repeated register.
  void Remove(const Client& c);

  /// Writes a client's registration fields, `since` set to now, under the
  /// lock. The client must not be in the registry (its read loop calls
  /// Remove first), so no list or route ever sees half-written fields.
  void setRegistration(Client& c, Registration fields, std::string wallet);

  /// Queues a Relayed{type, from, payload} to the client filed under `to` in
  /// `wallet`, when a client is also filed under `from` there; a target held
  /// by another hub gets it through the link. Returns whether it was queued
  /// (a drop at a full queue counts as queued).
  bool relay(std::string_view wallet, std::string_view from, std::string_view to, std::string_view type,
             std::string_view payload);
  /// The same with the Relayed record already encoded, so that a group
  /// message is encoded once for all its targets.
  bool relay(std::string_view wallet, std::string_view from, std::string_view to, const Message& encoded);
  /// `encoded` to every target in `wallet`, repeats included: local ones
  /// queued here, those of each other hub in one message to that hub.
  /// Returns how many targets it was queued for.
  std::size_t relayGroup(std::string_view wallet, std::string_view from,
                         const std::vector<std::string>& targets, const Message& encoded);

  /// The device list of `wallet`.
  Devices deviceListFor(const std::string& wallet) const;
  /// The same, with `mu_` held by the caller.
  Devices deviceListForLocked(std::string_view wallet) const;
  /// marshal(deviceListFor(wallet)), written straight from the registry.
  std::string encodedDeviceList(std::string_view wallet) const;

  /// Queues `wallet`'s device list (this hub's clients and the other hubs'
  /// devices), encoded once, to every client of that wallet and no other. The list is built, encoded and
  /// queued under the lock held for reading, so no change can slip between building and queueing: the last
  /// list any client is given is the current one.
  void sendDeviceList(std::string_view wallet);

  /// Queues `wallet`'s mesh roster, encoded once, as state (Client::trySendRoster)
  /// to every client of that wallet and no other. Nothing when the wallet has
  /// no peers.
  void broadcastPeers(const std::string& wallet);

  /// Answers an enrolment of `c` in `wallet`: "enrolled" with the record, the
  /// prefix and `roster` (the wallet's), then the roster to the wallet's
  /// clients; or the error's text to `c`. A client that has meanwhile
  /// registered in another wallet gets no "enrolled": its roster is not the
  /// client's wallet's any more. Any thread.
  void enrolled(Client& c, const std::string& wallet, common::Result<mesh::Peer> peer, mesh::Roster roster);

  /// Asks every client, registered or not, to close with 1001 (going away)
  /// once its queue is sent, and every client made from now on at once; no
  /// client enters the registry any more. For the drain before a shutdown.
  void closeAll();

  /// A client came to be, or is going: the hub knows every one, registered
  /// or not, so that closeAll reaches them all. Called by Client itself.
  void opened(Client& c);
  void gone(Client& c);
  /// Number of clients there are, registered or not.
  std::size_t openCount() const;

  /// Queues `c`'s ICE servers ("ice", only when the list is not empty):
  /// at once, or as a task on the ICE executor when the hub was given one.
  void sendICE(std::shared_ptr<Client> c);

  /// 12 lower-case hex characters from 6 secure random bytes.
  std::string newID();

  /// Number of registered clients.
  std::size_t count() const;
  /// Number of wallets with at least one registered client.
  std::size_t walletCount() const;

  bool authRequired() const noexcept { return authRequired_; }
  cluster::Link& cluster() noexcept { return *link_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }

  /// For tests: replaces the wall clock used for "since".
  void setClock(Clock clock) { clock_ = std::move(clock); }

private:
  // Benchmarks fill a large registry without a broadcast per entry.
  friend struct HubTestAccess;

  Hub(bool authRequired, std::shared_ptr<cluster::Link> link, std::shared_ptr<ice::Provider> provider,
      std::optional<boost::asio::any_io_executor> iceExecutor);

  void runICE(const std::shared_ptr<Client>& c);

  // The link's calls into the hub (cluster::Handlers), on its worker thread.
  std::vector<cluster::Device> localDevices(const std::string& wallet) const;
  void setRemote(const std::string& wallet, const std::string& node, std::vector<cluster::Device> devices);
  void dropNode(const std::string& node);
  void dropWallet(const std::string& wallet);
  void deliverRemote(std::string_view wallet, const std::vector<std::string_view>& targets, Message encoded);
  // With mu_ held: the hub holding `id` of `wallet` elsewhere, or null.
  const cluster::Device* remoteLocked(std::string_view wallet, std::string_view id, std::string* node) const;

  // Transparent, so look-ups by string_view need no temporary string.
  struct TextHash
  {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V> using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  using ByID = TextMap<std::shared_ptr<Client>>;

  // Gives the rows of `wallet`'s list, in the list's order, to `local`
  // (a Client) and `remote` (a cluster::Device). With mu_ held.
  template <class Local, class Remote>
  void visitListLocked(std::string_view wallet, Local&& local, Remote&& remote) const;
  std::string encodedDeviceListLocked(std::string_view wallet) const;

  // Both held with mu_ for reading; null when missing.
  const ByID* walletLocked(std::string_view wallet) const;
  Client* findLocked(std::string_view wallet, std::string_view id) const;

  mutable std::shared_mutex mu_;
  // Set by closeAll, under mu_ held for writing, so that Add sees it or
  // closeAll sees the client Add filed.
  bool draining_ = false;
  // Every client there is, registered or not; their own lock, as clients
  // come and go without the registry.
  mutable std::mutex openMu_;
  std::unordered_set<Client*> open_;
  bool openDraining_ = false;
  TextMap<ByID> clients_; // wallet -> id -> client
  std::size_t count_ = 0;
  // wallet -> hub -> that hub's devices; only for wallets the link follows
  // (changed by the link's calls alone, so it never misses one of them).
  TextMap<TextMap<std::vector<cluster::Device>>> remote_;
  std::shared_ptr<cluster::Link> link_;
  const bool authRequired_;
  std::shared_ptr<ice::Provider> ice_;
  Clock clock_;

  std::optional<boost::asio::any_io_executor> iceExecutor_;
};

/// A hub with an empty registry and a mesh coordinator over 100.100.0.0/16.
/// `provider` may be null (no ICE servers). Without `iceExecutor` a client's
/// ICE list is built and queued by the registration itself, right after
/// "registered": minting credentials is an HMAC, cheaper than the two thread
/// switches a task costs. With one, each list is a task there, and the caller
/// keeps the hub alive until that executor has run out of work. `link` connects the hub to the other hubs
/// of a cluster and is started here; without one the hub is alone
/// (cluster::Local over 100.100.0.0/16). Error: the coordinator's, which
/// this fixed prefix never produces.
common::Result<std::shared_ptr<Hub>>
NewHub(bool authRequired, std::shared_ptr<ice::Provider> provider,
       std::optional<boost::asio::any_io_executor> iceExecutor = std::nullopt,
       std::shared_ptr<cluster::Link> link = nullptr);

} // namespace hub::signaling
