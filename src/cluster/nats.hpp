#pragma once
// The link over NATS: presence on per-wallet subjects, heartbeats, one inbox
// subject per hub for relayed messages, and the mesh roster in a JetStream
// key-value bucket. docs/cluster.md describes the subjects and records.

#include "cluster/link.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;
struct __kvStore;

namespace hub::cluster {

struct NatsConfig
{
  std::vector<std::string> urls; // at least one
  std::string node;              // this hub's name, for logs and records
  std::string cidr = "100.100.0.0/16";
  std::string bucket = "hub_mesh";
  std::size_t maxPeers = mesh::defaultMaxPeers; // records in all wallets
  std::chrono::milliseconds heartbeat{1000};
  std::chrono::milliseconds deadAfter{4000};
  std::chrono::milliseconds kvTimeout{2000};
};

/// "a, b ,c" cut at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> splitURLs(std::string_view list);

/// Threads: libnats runs its own (one message-delivery thread for every
/// subscription); their callbacks only copy the message and post it to the
/// link's worker thread, which owns the presence state, publishes, and calls
/// the hub's handlers. Enrolments run on a mesh thread of their own (their
/// KV round trips never hold up presence), and a watcher thread follows the
/// roster bucket.
class Nats final : public Link
{
public:
  /// Connects (waiting at most a few seconds: start-up only), binds the
  /// roster bucket (creating it with min(3, URLs) replicas when missing) and
  /// reads the roster. Error: "cluster: ..." with the NATS reason.
  static common::Result<std::shared_ptr<Nats>> Connect(NatsConfig cfg);

  Nats(const Nats&) = delete;
  Nats& operator=(const Nats&) = delete;
  /// Closes the connection and joins every thread of the link.
  ~Nats() override;

  void start(Handlers handlers) override;
  void walletChanged(const std::string& wallet) override;
  bool send(const std::string& node, const std::string& wallet, const std::string& to,
            Message encoded) override;
  void enroll(Enrolment e, EnrollDone done) override;
  mesh::Roster peers(const std::string& wallet) const override;
  const std::string& cidr() const override { return cfg_.cidr; }
  std::size_t peerCount() const override;
  double addressesLeft() const override;
  const std::string& self() const override { return inst_; }
  void leave() override;

private:
  explicit Nats(NatsConfig cfg);

  common::Status open();
  static void onMsg(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void onDisconnected(__natsConnection*, void* closure);
  static void onReconnected(__natsConnection*, void* closure);

  // ---- Worker thread only.
  void onMessage(const std::string& data);
  void onWallet(const std::string& wallet);
  void publishState(const std::string& wallet, const std::string& subject);
  void publish(const std::string& subject, const std::string& data);
  void tick();
  void dropNode(const std::string& inst);
  void resync();

  // ---- Mesh thread and watcher.
  common::Result<mesh::Peer> enrollNow(const Enrolment& e);
  common::Result<std::uint32_t> claimAddress(const std::string& wallet, const std::string& publicKey);
  // Records `p` of `wallet` at KV revision `rev` in the roster copy; true
  // when it changed.
  bool applyPeer(const std::string& wallet, mesh::Peer p, std::uint64_t rev);
  void watchRoster();

  const NatsConfig cfg_;
  std::string inst_;
  std::uint32_t poolFirst_ = 0; // first and last address of the mesh prefix
  std::uint32_t poolLast_ = 0;
  std::string poolText_;

  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  __kvStore* kv_ = nullptr;
  std::vector<__natsSubscription*> fixedSubs_;

  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::steady_timer ticker_{ioc_};
  std::thread worker_;
  Handlers handlers_;

  // Worker-thread state.
  struct Seen
  {
    std::string node;
    std::chrono::steady_clock::time_point last;
  };
  std::unordered_map<std::string, __natsSubscription*> walletSubs_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> seqs_;
  std::unordered_map<std::string, Seen> alive_;
  std::uint64_t seq_ = 0;
  bool leaving_ = false;

  // Roster copy, read by peers() from any thread: one per wallet.
  struct WalletRoster
  {
    std::map<std::string, std::pair<mesh::Peer, std::uint64_t>> byKey; // public key -> record, revision
    std::uint32_t highest = 0;                                         // highest address claimed
    std::uint64_t version = 0;                                         // changes applied here
  };
  mutable std::mutex rosterMu_;
  std::unordered_map<std::string, WalletRoster> roster_; // wallet ->
  std::size_t rosterCount_ = 0;                          // records in all wallets
  bool rosterLoaded_ = false;
  std::condition_variable rosterCv_;

  std::atomic<bool> stopping_{false};
  std::thread watcher_;
  std::optional<boost::asio::thread_pool> meshPool_;
};

} // namespace hub::cluster
