#pragma once
// The relay's protocol state without any I/O: allocations, permissions,
// channels, nonces and quotas. It is fed (bytes, from, transport, now) and
// answers through an Io it is given, so it runs the same under sockets and
// under tests that only record what it would send where.

#include "turn/nonce.hpp"
#include "turn/options.hpp"
#include "turn/policy.hpp"
#include "turn/stun.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace hub::turn {

using Endpoint = boost::asio::ip::udp::endpoint;
using SteadyTime = std::chrono::steady_clock::time_point;

enum class Transport : std::uint8_t
{
  Udp,
  Tcp,
  Tls, // TCP framing, inside TLS on the hub's HTTPS port
};

/// A relayed UDP socket. The socket layer owns the descriptor; the core says
/// when to send and when to close. Calls come from the owning core's thread.
class RelayedSocket
{
public:
  virtual ~RelayedSocket() = default;
  virtual std::uint16_t port() const noexcept = 0;
  /// Sends one datagram to `peer`; with `dontFragment` the IP header carries DF.
  /// Non-blocking: a full buffer drops it, as the network would.
  virtual void sendTo(std::span<const std::uint8_t> payload, const Endpoint& peer,
                      bool dontFragment) noexcept = 0;
  /// Stops delivering and closes. Idempotent.
  virtual void close() noexcept = 0;
};

struct Allocation;

/// What the core needs from the layer below it.
class Io
{
public:
  virtual ~Io() = default;
  /// One STUN message or ChannelData frame for the client.
  virtual void toClient(std::span<const std::uint8_t> bytes, const Endpoint& client) noexcept = 0;
  /// A fresh relayed socket on the bind address. With `even`, its port is
  /// even; with `reserveNext` as well, `next` receives a second socket bound
  /// to the port above it. nullptr when no such socket can be had.
  virtual std::shared_ptr<RelayedSocket> openRelayed(bool even, std::shared_ptr<RelayedSocket>* next) = 0;
  /// From now on, datagrams arriving on `socket` reach Core::fromPeer with `a`.
  virtual void serve(const std::shared_ptr<RelayedSocket>& socket, Allocation& a) = 0;
  /// Sends what toClient queued. The socket layer calls it after each batch.
  virtual void flush() noexcept {}
};

/// Allocations per username and in all, shared by every core of a relay.
class Quota
{
public:
  Quota(std::size_t perUser, std::size_t total) : perUser_(perUser), total_(total) {}
  /// Takes one place for `user`; otherwise the error to answer.
  std::optional<stun::ErrorCode> acquire(const std::string& user);
  void release(const std::string& user);
  std::size_t used() const;

private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> users_;
  std::size_t count_ = 0;
  std::size_t perUser_;
  std::size_t total_;
};

using Token = std::array<std::uint8_t, 8>;

/// Ports held back by EVEN-PORT with R=1 for the allocation that will come
/// with the token, possibly through another core, so they live here under a
/// lock. A reservation ends when it is taken, when the allocation that made
/// it ends, or after holdTime, whichever comes first.
class Reservations
{
public:
  static constexpr std::size_t maxHeld = 1000;
  static constexpr auto holdTime = std::chrono::seconds(30);

  bool put(const Token& token, std::shared_ptr<RelayedSocket> socket, SteadyTime now);
  /// The reserved socket, or nullptr.
  std::shared_ptr<RelayedSocket> take(const Token& token, SteadyTime now);
  /// Closes the reservation if it is still held.
  void drop(const Token& token);
  void closeAll();
  std::size_t size() const;

private:
  void purge(SteadyTime now);

  mutable std::mutex mu_;
  std::map<Token, std::pair<std::shared_ptr<RelayedSocket>, SteadyTime>> held_;
};

/// Relayed ports in use by live allocations, so a peer address on the
/// relay's own IP can be told apart from the host's other services. Lock-free
/// to read; written when an allocation starts and ends.
class LivePorts
{
public:
  void add(std::uint16_t port) noexcept;
  void remove(std::uint16_t port) noexcept;
  bool contains(std::uint16_t port) const noexcept;

private:
  std::array<std::atomic<std::uint64_t>, 1024> bits_{};
};

/// Fixed after construction, apart from the locked members' own state.
struct Context
{
  Context(RelayAddress address, std::string realm, AuthCallback auth, Options options);

  RelayAddress address;
  std::string realm;
  AuthCallback auth;
  Options options;
  NonceIssuer nonces;
  PeerPolicy peers;
  Quota quota;
  Reservations reservations;
  LivePorts live;
  /// Descriptors held by the relay's connections and relayed sockets.
  std::atomic<std::size_t> descriptors{0};

  /// Takes one descriptor from the budget; false when it is spent.
  bool takeDescriptor() noexcept;
  void giveDescriptor() noexcept { descriptors.fetch_sub(1, std::memory_order_relaxed); }
};

struct Permission
{
  boost::asio::ip::address addr;
  SteadyTime expiry;
};

struct Channel
{
  std::uint16_t number = 0;
  Endpoint peer;
  SteadyTime expiry;
};

class Core;

/// One allocation; touched only on its core's thread.
struct Allocation
{
  Core* core = nullptr; // valid while !closed
  Transport transport = Transport::Udp;
  Endpoint client;
  std::string username;
  stun::TransactionId allocateId{};
  std::optional<Token> reservation; // handed out with the allocation
  std::shared_ptr<RelayedSocket> socket;
  Endpoint relayed;
  SteadyTime expiry;
  bool dontFragment = false;
  std::vector<Permission> permissions;
  std::vector<Channel> channels; // kept past expiry while their numbers cool down
  bool closed = false;

  bool permitted(const boost::asio::ip::address& a, SteadyTime now) const noexcept;
};

/// The protocol of one listening transport: the UDP socket of one thread
/// (many clients), or one TCP connection (one client). Not thread-safe:
/// every call comes from the thread (strand) that owns it.
class Core
{
public:
  Core(Context& ctx, Io& io) : ctx_(ctx), io_(io) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { closeAll(); }

  /// One STUN message or ChannelData from `client`. Anything malformed is
  /// dropped without an answer.
  void handle(std::span<const std::uint8_t> bytes, const Endpoint& client, Transport transport,
              SteadyTime now);
  /// A datagram from `peer` on `a`'s relayed socket. `payload` must have
  /// stun::maxDataIndicationPrefix writable bytes before it and 3 after it:
  /// the frame for the client is built in place.
  void fromPeer(Allocation& a, const Endpoint& peer, std::uint8_t* payload, std::size_t n,
                SteadyTime now) noexcept;
  /// Ends the allocations whose lifetime has passed and forgets channel
  /// numbers that have cooled down.
  void tick(SteadyTime now);
  /// Ends every allocation.
  void closeAll();

  std::size_t allocations() const noexcept { return allocations_.size(); }
  /// The allocation made from `client`, or nullptr.
  Allocation* find(const Endpoint& client) noexcept;

private:
  void handleRequest(const stun::Message& m, const Endpoint& client, Transport t, SteadyTime now);
  void handleSend(const stun::Message& m, const Endpoint& client, SteadyTime now) noexcept;
  void handleChannelData(std::span<const std::uint8_t> bytes, const Endpoint& client,
                         SteadyTime now) noexcept;

  void allocate(const stun::Message& m, const Endpoint& client, Transport t, const std::string& user,
                const Key& key, SteadyTime now);
  void refresh(const stun::Message& m, const Endpoint& client, const Key& key, SteadyTime now);
  void createPermission(const stun::Message& m, const Endpoint& client, const Key& key, SteadyTime now);
  void channelBind(const stun::Message& m, const Endpoint& client, const Key& key, SteadyTime now);

  void replyError(const stun::Message& m, const Endpoint& client, stun::ErrorCode code, const Key* key,
                  bool challenge = false);
  void replySuccess(stun::Builder& b, const Endpoint& client, const Key& key);
  void allocateSuccess(const stun::Message& m, const Allocation& a, const Key& key, SteadyTime now);

  void destroy(Allocation& a);
  std::optional<stun::ErrorCode> checkPeer(const Endpoint& peer) const noexcept;

  Context& ctx_;
  Io& io_;
  std::map<Endpoint, std::unique_ptr<Allocation>> allocations_;
};

} // namespace hub::turn
