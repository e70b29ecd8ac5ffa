#pragma once
// The link over NATS: presence on per-wallet subjects, heartbeats, one inbox
// subject per hub for relayed messages, and the mesh roster in a JetStream
// key-value bucket. docs/cluster.md describes the subjects and records.

#include "cluster/link.hpp"
#include "cluster/wire.hpp"
#include "common/io_threads.hpp"
#include "mesh/allocator.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
  std::string credsFile; // NATS credentials file; empty: none
  std::string tlsCA;     // CA file for the servers' certificates; turns TLS on
  unsigned meshThreads = 4;
};

/// "a, b ,c" cut at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> splitURLs(std::string_view list);

/// Threads: libnats runs its own (one message-delivery thread for every
/// subscription). Relayed messages are framed on the caller's thread into a
/// per-hub outbox, published from that thread when the outbox is idle and
/// by a writer thread in batches otherwise, and handed to the hub straight
/// from the delivery thread on the other side; presence
/// records are copied and posted to the link's worker thread, which owns
/// the presence state and calls the hub's other handlers. Enrolments run on
/// a few mesh threads, taken wallet by wallet in turn (their KV round trips
/// never hold up presence, and one wallet's backlog never holds up
/// another's), and a watcher thread follows the roster bucket.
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
  bool sendGroup(const std::string& node, const std::string& wallet, const std::vector<std::string>& to,
                 const Message& encoded) override;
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
  // The NATS reason of `s`, with every secret of the configuration blanked.
  common::Error natsError(std::string_view what, int s) const;
  // Queues a relay or group frame for hub `node`; false when it cannot go.
  bool queueRelay(const std::string& node, std::string_view frame);
  void writeRelays();
  // One relay or group frame from another hub, to the hub's clients.
  void deliverFrame(std::string_view frame);
  std::vector<std::string_view> deliverTargets_;
  static void onMsg(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void onDisconnected(__natsConnection*, void* closure);
  static void onReconnected(__natsConnection*, void* closure);

  // ---- Worker thread only.
  void onMessage(const std::string& data);
  void onWallet(const std::string& wallet);
  void publishState(const std::string& wallet, const std::string& subject);
  bool publish(const std::string& subject, const std::string& data);
  // A state record (or part of one) from another hub, for a followed wallet.
  void applyState(Presence& p);
  void tick();
  void dropNode(const std::string& inst);
  void resync();

  // ---- Mesh threads and watcher.
  void queueEnrolment(const std::string& wallet, std::function<void()> job);
  void meshThread();
  common::Result<mesh::Peer> enrollNow(const Enrolment& e);
  common::Result<std::uint32_t> claimAddress(const std::string& wallet, const std::string& publicKey);
  // Records `p` of `wallet` at KV revision `rev` in the roster copy; true
  // when it changed.
  bool applyPeer(const std::string& wallet, mesh::Peer p, std::uint64_t rev);
  void watchRoster();
  // Binds the bucket, making it again (and writing the roster copy into it)
  // when the server lost it. True when the bucket is there.
  bool ensureBucket();

  const NatsConfig cfg_;
  std::string inst_;
  // The mesh prefix and its order; the addresses are claimed in the bucket.
  std::unique_ptr<mesh::Allocator> pool_;

  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  __kvStore* kv_ = nullptr;
  std::vector<__natsSubscription*> fixedSubs_;
  std::vector<std::string> secrets_; // user information of the URLs, never logged
  std::atomic<bool> connected_{false};

  // Relays waiting to be published, per destination hub in the order
  // queued; each batch fits one NATS message. One thread at a time
  // publishes (`publishing_`), which keeps each hub's relays in order. A
  // relay that finds nobody publishing is published by its own thread at
  // once, with no hand-off; what queues up meanwhile is left to the writer
  // thread, which sends each hub's waiting relays as one message.
  struct Outgoing
  {
    std::string node;
    std::string batch; // a lone frame, or "B" and counted frames
    std::size_t frames = 0;
  };
  // Publishes taken batches in order; stops early once the connection broke.
  void publishRelays(std::vector<Outgoing>& batches);
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::vector<Outgoing> out_;
  std::size_t outBytes_ = 0;
  bool publishing_ = false; // a thread has taken relays and sends them
  bool writerOwns_ = false; // that thread is the writer
  std::chrono::steady_clock::time_point lastPublish_{};
  bool outStop_ = false;
  std::thread writer_;
  std::atomic<std::size_t> maxPayload_{1024 * 1024};

  // Wallets with a change the worker has not yet started on.
  std::mutex changedMu_;
  std::unordered_set<std::string> changed_;

  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::steady_timer ticker_{ioc_};
  std::optional<common::IoThreads> worker_;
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
  // A state of several parts being put together, per (wallet, instance).
  struct Partial
  {
    std::uint64_t seq = 0;
    std::uint32_t next = 0;
    std::vector<Device> devices;
  };
  std::unordered_map<std::string, std::unordered_map<std::string, Partial>> partial_;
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
  // Set after a reconnection or a failed KV call: the watcher checks the
  // bucket and starts watching again.
  std::atomic<bool> recheck_{false};
  std::thread watcher_;

  // Enrolments: a queue per wallet, the wallets with work taken in turn;
  // a wallet runs on one thread at a time, so its enrolments keep order.
  std::mutex meshMu_;
  std::condition_variable meshCv_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> meshQueues_;
  std::deque<std::string> meshReady_;
  bool meshStop_ = false;
  std::vector<std::thread> meshThreads_;
};

} // namespace hub::cluster
