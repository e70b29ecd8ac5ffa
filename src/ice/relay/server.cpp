/*
 * Runs a TURN relay over one UDP socket and one TCP listener. Server::Create checks its arguments,
 * builds Impl and starts the threads that run the io_context. Datagrams from the UDP socket and
 * frames that TcpConnection cuts from a stream both end in Front::handle, which authenticates
 * requests and manages allocations; traffic from peers returns through armRead and relayToClient.
 * A running Front and its allocations stay on one strand and need no lock, while Quota and
 * Reservations are shared between strands and lock themselves. Close posts the shutdown to the
 * owning strands, then joins the threads.
 */
#include "ice/relay/server.hpp"

#include "common/logger.hpp"
#include "ice/relay/nonce.hpp"
#include "ice/relay/policy.hpp"
#include "ice/relay/stun.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hub::ice::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// MD5 over "username:realm:password", the long-term credential key of STUN. The parts are fed to
// the digest one after another, so no joined string is built.
Key longTermKey(std::string_view username, std::string_view realm, std::string_view password)
{
  Key key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr)
    return key;
  unsigned int n = 0;
  if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) {
    EVP_DigestUpdate(ctx, username.data(), username.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, realm.data(), realm.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, key.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return key;
}

namespace {

// IANA protocol number of UDP, compared with the top byte of REQUESTED-TRANSPORT in allocate.
constexpr std::uint8_t kUdpProtocol = 17;
constexpr std::size_t kMaxDatagram = 65535;
// Room before a relayed payload for the largest framing put in front of it.
constexpr std::size_t kHeadroom = stun::kMaxDataIndicationPrefix;
// Readiness handlers drain at most this many datagrams before yielding, so
// one busy socket cannot starve the others on its strand.
constexpr int kBatch = 16;
// Per allocation. createPermission and channelBind both drop expired entries before they compare
// against it, and answer 508 when it is reached.
constexpr std::size_t kMaxPermissions = 256;
// A header, the largest 16-bit length and up to 3 bytes of padding: the upper bound for growing a
// connection's read buffer.
constexpr std::size_t kMaxStreamFrame = stun::kHeaderSize + 0xFFFF + 3;
// Unsent bytes one TCP connection may hold (1 MiB) before write drops further frames.
constexpr std::size_t kMaxTcpBacklog = 1 << 20;
constexpr std::size_t kResponseSize = 1024;

// Scratch space for the data path, one per thread: handlers use it only
// while they run, and a thread runs one handler at a time.
std::uint8_t* scratch()
{
  // Layout: kHeadroom bytes, the datagram, then 4 spare bytes. Framing is written backwards from
  // the payload and padding after it, so relaying needs no second copy of the data.
  thread_local std::vector<std::uint8_t> buf(kHeadroom + kMaxDatagram + 4);
  return buf.data();
}

// Transaction ids for Data indications. Nobody answers an indication, so
// they only need to differ, not to be unpredictable; drawing from the
// system's random source per packet would cost more than the relaying.
stun::TransactionId nextIndicationId()
{
  // Xorshift generator, seeded once per thread. The "| 1" keeps the state from being zero, since
  // shifts and xors of zero would yield zero forever.
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return seed | 1;
  }();
  stun::TransactionId tid{};
  // Each round advances the state and takes its low 32 bits, so a 12-byte id uses three rounds.
  for (std::size_t i = 0; i < tid.size(); i += 4) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const auto v = static_cast<std::uint32_t>(state);
    std::memcpy(tid.data() + i, &v, 4);
  }
  return tid;
}

// Gives TCP clients the same key type as UDP clients, so Front can serve both with one allocation
// map.
udp::endpoint asUdp(const tcp::endpoint& ep) { return {ep.address(), ep.port()}; }

// Rounds up, so time that is left is not reported as 0: 1 ms gives 1, 1500 ms gives 2499 / 1000 =
// 2, and 2000 ms stays 2. Expects a value that is not negative.
std::uint32_t ceilSeconds(std::chrono::milliseconds d)
{
  return static_cast<std::uint32_t>((d.count() + 999) / 1000);
}

// Counts live allocations per username and overall. One successful acquire in Front::allocate is
// paired with one release in destroy, closeAll or allocate's failure path; a missed release would
// use up a slot for good.
class Quota
{
public:
  Quota(std::size_t perUser, std::size_t total) : perUser_(perUser), total_(total) {}

  /// 0 when taken, else the error code to answer.
  int acquire(const std::string& user)
  {
    // The total is checked before users_ is touched, so a full relay answers 508 without adding a
    // map entry for the name.
    std::lock_guard lock(mu_);
    if (count_ >= total_)
      return 508;
    auto& n = users_[user];
    if (n >= perUser_) {
      // operator[] has just created this entry if the name was new. With a per-user limit of 0 it
      // would stay behind with a zero count, so it is taken out again.
      if (n == 0)
        users_.erase(user);
      return 486;
    }
    ++n;
    ++count_;
    return 0;
  }

  // A name without an entry is ignored and leaves the total alone. The entry goes with its last
  // allocation, which keeps the map as small as the set of users who hold one.
  void release(const std::string& user)
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(user);
    if (it == users_.end())
      return;
    --count_;
    if (--it->second == 0)
      users_.erase(it);
  }

private:
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> users_;
  std::size_t count_ = 0;
  std::size_t perUser_;
  std::size_t total_;
};

using Token = std::array<std::uint8_t, 8>;

// Ports held back by EVEN-PORT with R=1 for the allocation that will come
// with the token, possibly over another transport and strand, so they live
// here under a lock as bare descriptors.
class Reservations
{
public:
  // Upper bound on descriptors parked here at one time, across all clients.
  static constexpr std::size_t kMax = 1000;
  static constexpr auto kLifetime = std::chrono::seconds(30);

  Reservations() = default;
  Reservations(const Reservations&) = delete;
  Reservations& operator=(const Reservations&) = delete;
  ~Reservations() { closeAll(); }

  // On true the descriptor belongs to this class; on false the caller still owns it and must close
  // it.
  bool put(const Token& token, int fd)
  {
    std::lock_guard lock(mu_);
    // Purging first keeps expired entries from counting towards kMax.
    purge(SteadyClock::now());
    if (held_.size() >= kMax)
      return false;
    held_[token] = {fd, SteadyClock::now() + kLifetime};
    return true;
  }

  /// The reserved descriptor, or -1.
  int take(const Token& token)
  {
    // Removing the entry passes ownership to the caller and makes the token good for one use. An
    // expired reservation is purged first and so looks the same as an unknown token.
    std::lock_guard lock(mu_);
    purge(SteadyClock::now());
    auto it = held_.find(token);
    if (it == held_.end())
      return -1;
    const int fd = it->second.first;
    held_.erase(it);
    return fd;
  }

  // Runs from Server::Close and again from the destructor; clearing the map makes the second run
  // close nothing.
  void closeAll()
  {
    std::lock_guard lock(mu_);
    for (auto& [t, h] : held_)
      ::close(h.first);
    held_.clear();
  }

private:
  // The caller holds mu_. The descriptor is closed inside the predicate because erasing the pair
  // would drop just the number and leak the socket.
  void purge(SteadyClock::time_point now)
  {
    std::erase_if(held_, [now](const auto& kv) {
      if (kv.second.second > now)
        return false;
      ::close(kv.second.first);
      return true;
    });
  }

  std::mutex mu_;
  std::map<Token, std::pair<int, SteadyClock::time_point>> held_;
};

// Fixed after Create, apart from the quota's and reservations' own locks.
struct Shared
{
  // Impl fills this struct by position, so the order of the members must match its initializer.
  // Quota and Reservations are built in place, as their mutexes can't be moved.
  RelayAddress address;
  std::string realm;
  AuthCallback auth;
  Options options;
  NonceIssuer nonces;
  // Taken from the relay address: a relay that announces a loopback address may reach loopback
  // peers, others are refused them by deniedPeer.
  bool allowLoopback;
  Quota quota;
  Reservations reservations;
};

// Names an address without a port, so it covers traffic with the peer host from whatever port it
// uses.
struct Permission
{
  asio::ip::address addr;
  SteadyClock::time_point expiry;
};

// Ties a number to a full peer endpoint, port included. A live binding is not enough to pass data:
// the peer's address needs a live Permission as well.
struct Channel
{
  std::uint16_t number = 0;
  udp::endpoint peer;
  SteadyClock::time_point expiry;
};

// Declared ahead because the two refer to each other: a TcpConnection contains its Front, and that
// Front points back to write its replies.
class Front;
class TcpConnection;

// One allocation. Every field is touched only on its front's strand.
struct Allocation
{
  Allocation(const Strand& strand, Front* f) : socket(strand), timer(strand), front(f) {}

  udp::socket socket;
  asio::steady_timer timer;
  Front* front; // valid while !closed
  // Also the key in Front::allocations_; destroy erases by it, so it must not change after the
  // allocation is inserted.
  udp::endpoint client;
  std::string username;
  // Lets allocate tell a repeated request, which gets the same success again, from a second
  // allocation attempt, which gets 437.
  stun::TransactionId allocateId{};
  std::optional<Token> reservation; // handed out with the allocation
  // What the client is told: the announced relay address with the port of the bound socket, not
  // the address the socket is bound to.
  udp::endpoint relayed;
  // The deadline that counts. The timer is just a wake-up whose handler compares the clock with
  // this field.
  SteadyClock::time_point expiry;
  std::vector<Permission> permissions;
  std::vector<Channel> channels;
  // Pending read and timer handlers hold the allocation by shared_ptr and may run after it was
  // torn down; they check this before they touch front.
  bool closed = false;

  // The first match decides, which is enough because createPermission and channelBind renew an
  // existing entry instead of adding a second one for the same address.
  bool permitted(const asio::ip::address& a, SteadyClock::time_point now) const
  {
    for (const auto& p : permissions)
      if (p.addr == a)
        return p.expiry > now;
    return false;
  }
};

// The protocol side of one listening transport: the UDP socket (many
// clients, one strand), or one TCP connection (one client, its own strand).
class Front
{
public:
  Front(Shared& shared, Strand strand) : shared_(shared), strand_(std::move(strand)) {}
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // A front gets either this or attachTcp. The pointer is not owned: in both cases the object that
  // holds the socket also holds the front.
  void attachUdp(udp::socket* s) { udp_ = s; }
  void attachTcp(TcpConnection* c) { tcp_ = c; }
  const Strand& strand() const { return strand_; }

  /// One STUN message or ChannelData from `client`.
  void handle(std::span<const std::uint8_t> bytes, const udp::endpoint& client);
  void closeAll();
  // Framing is written in place, so `payload` needs kHeadroom writable bytes before it and room
  // for 3 bytes of padding after its n bytes. The buffer from scratch() gives both.
  void relayToClient(Allocation& a, const udp::endpoint& peer, std::uint8_t* payload,
                     std::size_t n);

private:
  void sendToClient(std::span<const std::uint8_t> bytes, const udp::endpoint& client);
  void handleRequest(const stun::Message& m, const udp::endpoint& client);
  void handleSend(const stun::Message& m, const udp::endpoint& client);
  void handleChannelData(std::span<const std::uint8_t> bytes, const udp::endpoint& client);

  void allocate(const stun::Message& m, const udp::endpoint& client, const std::string& user,
                const Key& key);
  void refresh(const stun::Message& m, const udp::endpoint& client, const Key& key);
  void createPermission(const stun::Message& m, const udp::endpoint& client, const Key& key);
  void channelBind(const stun::Message& m, const udp::endpoint& client, const Key& key);

  // With a null key the answer carries no integrity; that is the form used before the sender has
  // been authenticated.
  void replyError(const stun::Message& m, const udp::endpoint& client, int code,
                  const Key* key, bool challenge = false);
  void replySuccess(stun::Builder& b, const udp::endpoint& client, const Key& key);
  void allocateSuccess(const stun::Message& m, const Allocation& a, const Key& key);

  Allocation* find(const udp::endpoint& client);
  void destroy(const std::shared_ptr<Allocation>& a);
  /// 0 when fine, else 403 (denied) or 443 (family).
  int checkPeer(const udp::endpoint& peer) const;

  static void armRead(std::shared_ptr<Allocation> a);
  static void armTimer(std::shared_ptr<Allocation> a);

  // Owned by Server::Impl, which must outlive the front.
  Shared& shared_;
  Strand strand_;
  udp::socket* udp_ = nullptr;
  TcpConnection* tcp_ = nullptr;
  // Keyed by the client's address and port; the transport is implied by the front. A TCP front has
  // a single client and so at most one entry.
  std::map<udp::endpoint, std::shared_ptr<Allocation>> allocations_;
};

// One accepted client. Its pending handlers own it through shared_from_this, while Impl keeps a
// weak pointer; after close() the handlers finish without re-arming and the object goes away.
// Reads collect bytes until whole frames can be passed on, writes go straight to the socket and
// fall back to a queue.
class TcpConnection : public std::enable_shared_from_this<TcpConnection>
{
public:
  TcpConnection(Shared& shared, tcp::socket socket, Strand strand)
    : socket_(std::move(socket)), front_(shared, std::move(strand))
  {
    front_.attachTcp(this);
  }

  // Must run on the connection's strand, after a shared_ptr owns the object, since read() calls
  // shared_from_this. remote_endpoint fails if the client has already gone.
  void start()
  {
    error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (ec) {
      close();
      return;
    }
    client_ = asUdp(remote);
    // write() calls write_some from inside handlers; on a blocking socket a slow client would hold
    // up a relay thread.
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    rbuf_.resize(4096);
    read();
  }

  /// Queues one whole frame; dropped whole when the backlog is full, since
  /// a cut frame would break the stream's framing.
  void write(std::span<const std::uint8_t> frame)
  {
    if (closed_)
      return;
    // A direct send is tried just when nothing is queued; otherwise this frame would overtake the
    // bytes still waiting.
    if (wlen_ == whead_) {
      wlen_ = whead_ = 0;
      error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(frame.data(), frame.size()), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      // On would_block nothing was sent and the whole frame is kept. After a partial send the rest
      // must be queued, or the client would lose its place in the stream.
      frame = frame.subspan(ec ? 0 : n);
      if (frame.empty())
        return;
    }
    // The rest of a partly sent frame passes this check: the queue is empty at that point and one
    // frame is far smaller than the limit.
    if (wlen_ - whead_ + frame.size() > kMaxTcpBacklog)
      return;
    // Reuses the space of sent bytes before growing. With 8192 bytes of buffer, whead_ 5000, wlen_
    // 8000 and a frame of 1000, the 3000 unsent bytes move to the front and the frame ends at
    // 4000, so no resize is needed.
    if (wbuf_.size() < wlen_ + frame.size()) {
      std::memmove(wbuf_.data(), wbuf_.data() + whead_, wlen_ - whead_);
      wlen_ -= whead_;
      whead_ = 0;
      if (wbuf_.size() < wlen_ + frame.size())
        wbuf_.resize(std::max(wlen_ + frame.size(), wbuf_.size() * 2));
    }
    std::memcpy(wbuf_.data() + wlen_, frame.data(), frame.size());
    wlen_ += frame.size();
    // One wait at a time: a wait already pending will also pick up the bytes just added.
    if (!waitingWrite_) {
      waitingWrite_ = true;
      socket_.async_wait(tcp::socket::wait_write,
                         asio::bind_executor(front_.strand(), [self = shared_from_this()](error_code e) {
                           self->onWritable(e);
                         }));
    }
  }

  // Can be reached from within front_.handle(), when a reply fails to send, so callers check
  // closed_ afterwards. The flag is set first, which turns nested calls and writes into no-ops.
  // Closing the socket makes pending waits complete with an error, and their handlers then let go
  // of the object.
  void close()
  {
    if (closed_)
      return;
    closed_ = true;
    front_.closeAll();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  const Strand& strand() const { return front_.strand(); }

private:
  // Reads into the free tail of rbuf_. That tail must not be empty, since a read of zero bytes
  // completes at once and would loop; onRead moves consumed bytes out and grows the buffer to keep
  // room.
  void read()
  {
    if (closed_)
      return;
    socket_.async_read_some(
      asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
      asio::bind_executor(front_.strand(), [self = shared_from_this()](error_code ec, std::size_t n) {
        self->onRead(ec, n);
      }));
  }

  void onRead(error_code ec, std::size_t n)
  {
    if (closed_)
      return;
    if (ec) {
      close();
      return;
    }
    // One read may hold several frames, or part of one, so the loop takes frames from `pos` until
    // the rest is incomplete.
    rlen_ += n;
    std::size_t pos = 0;
    // Tested on each round because handling a frame may close the connection.
    while (!closed_) {
      const auto size = stun::streamFrameSize({rbuf_.data() + pos, rlen_ - pos});
      if (!size) {
        close(); // not TURN: nothing later in the stream can be trusted
        return;
      }
      // Size 0 means too few bytes to tell the length; a size above what has arrived means the
      // frame is incomplete. A frame of 5000 bytes in the initial 4096-byte buffer grows it to
      // 5000, so that the next reads can complete it.
      if (*size == 0 || *size > rlen_ - pos) {
        if (*size > rbuf_.size())
          rbuf_.resize(std::min(*size, kMaxStreamFrame));
        break;
      }
      // The span points into rbuf_ and is valid during this call alone: the bytes are moved below.
      front_.handle({rbuf_.data() + pos, *size}, client_);
      pos += *size;
    }
    // Shifts the incomplete rest to the front, so the next frame lies in one piece and the freed
    // space can be read into.
    if (pos > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + pos, rlen_ - pos);
      rlen_ -= pos;
    }
    read();
  }

  void onWritable(error_code ec)
  {
    // Cleared before the early return, so that a later write() can arm a new wait.
    waitingWrite_ = false;
    if (closed_ || ec)
      return;
    // The range is not empty: a wait is armed with bytes queued, and nothing but this handler
    // takes them out while it is pending.
    const std::size_t n =
      socket_.write_some(asio::buffer(wbuf_.data() + whead_, wlen_ - whead_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      return;
    }
    // After would_block nothing moves, and the wait is simply armed again below.
    whead_ += ec ? 0 : n;
    if (whead_ == wlen_) {
      whead_ = wlen_ = 0;
      return;
    }
    waitingWrite_ = true;
    socket_.async_wait(tcp::socket::wait_write,
                       asio::bind_executor(front_.strand(), [self = shared_from_this()](error_code e) {
                         self->onWritable(e);
                       }));
  }

  tcp::socket socket_;
  Front front_;
  // The remote endpoint, fixed in start(); the key under which the front finds this client's
  // allocation.
  udp::endpoint client_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rlen_ = 0;
  std::vector<std::uint8_t> wbuf_;
  // The unsent bytes are those from whead_ up to wlen_ in wbuf_; equal values mean an empty queue.
  std::size_t whead_ = 0;
  std::size_t wlen_ = 0;
  bool waitingWrite_ = false;
  bool closed_ = false;
};

// Over TCP `client` is not used, as the connection has one. Over UDP the error is dropped along
// with the datagram.
void Front::sendToClient(std::span<const std::uint8_t> bytes, const udp::endpoint& client)
{
  if (tcp_ != nullptr) {
    tcp_->write(bytes);
    return;
  }
  if (udp_ == nullptr)
    return;
  error_code ec;
  // Non-blocking: a full send buffer drops the datagram, as the network would.
  udp_->send_to(asio::buffer(bytes.data(), bytes.size()), client, 0, ec);
}

Allocation* Front::find(const udp::endpoint& client)
{
  auto it = allocations_.find(client);
  return it == allocations_.end() ? nullptr : it->second.get();
}

void Front::handle(std::span<const std::uint8_t> bytes, const udp::endpoint& client)
{
  if (bytes.empty())
    return;
  // The top two bits separate the two formats on one transport: channel numbers start at 0x4000,
  // so ChannelData begins with 01, while a STUN message begins with 00.
  if ((bytes[0] & 0xC0) == 0x40) {
    handleChannelData(bytes, client);
    return;
  }
  // Input that doesn't parse or fails the fingerprint check gets no answer, since there is no
  // request to reply to.
  const auto m = stun::Message::parse(bytes);
  if (!m || !m->fingerprintOk())
    return;
  switch (m->cls()) {
  case stun::Class::Request:
    handleRequest(*m, client);
    break;
  case stun::Class::Indication:
    if (m->method() == stun::Method::Send)
      handleSend(*m, client);
    break;
  default:
    break; // responses are for clients, not for us
  }
}

// Client to peer on a bound channel. No credentials travel with the data, so what lets it through
// is the client's own allocation, a live binding and a live permission. Failures are silent, as
// there is no reply to ChannelData.
void Front::handleChannelData(std::span<const std::uint8_t> bytes, const udp::endpoint& client)
{
  const auto cd = stun::parseChannelData(bytes);
  if (!cd)
    return;
  Allocation* a = find(client);
  if (a == nullptr)
    return;
  const auto now = SteadyClock::now();
  for (const auto& c : a->channels) {
    if (c.number != cd->channel)
      continue;
    // Binding and permission have separate lifetimes, so either may have run out first. Returning
    // is enough, because a number occurs once in the list.
    if (c.expiry <= now || !a->permitted(c.peer.address(), now))
      return;
    error_code ec;
    a->socket.send_to(asio::buffer(cd->payload.data(), cd->payload.size()), c.peer, 0, ec);
    return;
  }
}

// Client to peer by Send indication, for peers without a channel. An indication has no response,
// so an incomplete or refused one is dropped.
void Front::handleSend(const stun::Message& m, const udp::endpoint& client)
{
  Allocation* a = find(client);
  if (a == nullptr)
    return;
  const auto peer = m.xorAddress(stun::attr::XorPeerAddress);
  const stun::Attribute* data = m.find(stun::attr::Data);
  if (!peer || data == nullptr)
    return;
  // Denied peers never get a permission, so this check also drops them.
  if (!a->permitted(peer->address(), SteadyClock::now()))
    return;
  const auto payload = m.value(*data);
  error_code ec;
  a->socket.send_to(asio::buffer(payload.data(), payload.size()), *peer, 0, ec);
}

void Front::relayToClient(Allocation& a, const udp::endpoint& peer, std::uint8_t* payload,
                          std::size_t n)
{
  // Peer to client. Datagrams from addresses the client gave no permission for are dropped here,
  // whatever port they come from.
  const auto now = SteadyClock::now();
  if (!a.permitted(peer.address(), now))
    return;
  for (const auto& c : a.channels) {
    // An expired binding is skipped, and the datagram then goes out as a Data indication as long
    // as the permission holds.
    if (c.peer != peer || c.expiry <= now)
      continue;
    // The 4-byte header goes right before the payload, number and length in network order. Channel
    // 0x4001 with 300 bytes gives 40 01 01 2C. The length excludes padding: 5 bytes make 9 with
    // the header and are sent as 12 over TCP.
    std::uint8_t* start = payload - 4;
    start[0] = static_cast<std::uint8_t>(c.number >> 8);
    start[1] = static_cast<std::uint8_t>(c.number);
    start[2] = static_cast<std::uint8_t>(n >> 8);
    start[3] = static_cast<std::uint8_t>(n);
    std::size_t size = n + 4;
    // Streams need ChannelData padded to 4; datagrams don't.
    if (tcp_ != nullptr)
      while (size % 4 != 0)
        start[size++] = 0;
    sendToClient({start, size}, a.client);
    return;
  }
  const auto tid = nextIndicationId();
  std::uint8_t* start = stun::writeDataIndicationPrefix(payload, n, tid, peer);
  // STUN attributes are padded to 4 bytes on both transports, so this isn't limited to TCP. The
  // zeros land in the spare bytes behind the datagram.
  std::size_t end = static_cast<std::size_t>(payload - start) + n;
  while (end % 4 != 0)
    start[end++] = 0;
  sendToClient({start, end}, a.client);
}

// The order of attributes matters: integrity covers what comes before it, and the fingerprint has
// to be last.
void Front::replyError(const stun::Message& m, const udp::endpoint& client, int code,
                       const Key* key, bool challenge)
{
  std::array<std::uint8_t, kResponseSize> out;
  stun::Builder b(out, stun::messageType(m.method(), stun::Class::Error), m.transactionId());
  b.addErrorCode(code);
  // Gives the client the realm and a new nonce, which it needs to sign its next attempt.
  if (challenge) {
    b.addText(stun::attr::Realm, shared_.realm);
    b.addText(stun::attr::Nonce, shared_.nonces.issue());
  }
  // 420 must name the attributes that were not understood, so they are collected again from the
  // request.
  if (code == 420) {
    std::array<std::uint16_t, stun::kMaxAttributes> unknown{};
    std::size_t count = 0;
    for (const auto& at : m.attributes())
      if (!stun::isKnownRequired(at.type))
        unknown[count++] = at.type;
    b.addUnknownAttributes({unknown.data(), count});
  }
  if (key != nullptr)
    b.addIntegrity(*key);
  b.addFingerprint();
  sendToClient(b.bytes(), client);
}

// The caller adds its own attributes first; whatever is added after the integrity would not be
// covered by it.
void Front::replySuccess(stun::Builder& b, const udp::endpoint& client, const Key& key)
{
  b.addIntegrity(key);
  b.addFingerprint();
  sendToClient(b.bytes(), client);
}

// Checks run from cheap to costly: method, integrity present, needed attributes, nonce, and then
// the auth callback with the integrity check. The handlers at the end can therefore rely on an
// authenticated sender and sign their answers with its key.
void Front::handleRequest(const stun::Message& m, const udp::endpoint& client)
{
  bool unknown = false;
  // Noted now but, for the TURN methods, answered after authentication, so that the 420 can be
  // signed.
  for (const auto& at : m.attributes())
    unknown = unknown || !stun::isKnownRequired(at.type);

  // Binding needs no credentials: it tells the client the address its packet came from.
  if (m.method() == stun::Method::Binding) {
    if (unknown) {
      replyError(m, client, 420, nullptr);
      return;
    }
    std::array<std::uint8_t, kResponseSize> out;
    stun::Builder b(out, stun::messageType(stun::Method::Binding, stun::Class::Success),
                    m.transactionId());
    b.addXorAddress(stun::attr::XorMappedAddress, client);
    b.addFingerprint();
    sendToClient(b.bytes(), client);
    return;
  }

  // Lets four methods through; the second switch below depends on this when its default case means
  // ChannelBind.
  switch (m.method()) {
  case stun::Method::Allocate:
  case stun::Method::Refresh:
  case stun::Method::CreatePermission:
  case stun::Method::ChannelBind:
    break;
  default:
    replyError(m, client, 400, nullptr);
    return;
  }

  // Every request proves itself afresh: nothing is remembered between them
  // but the allocation, and the allocation grants nothing by itself.
  if (!m.hasIntegrity()) {
    // The normal first round of a client that has no realm and nonce yet; the challenge supplies
    // both.
    replyError(m, client, 401, nullptr, true);
    return;
  }
  const auto username = m.text(stun::attr::Username);
  const auto realm = m.text(stun::attr::Realm);
  const auto nonce = m.text(stun::attr::Nonce);
  if (!username || !realm || !nonce) {
    replyError(m, client, 400, nullptr);
    return;
  }
  // An outdated nonce gets 438 with a fresh one, so the client can repeat the request with the
  // same credentials.
  if (!shared_.nonces.valid(*nonce)) {
    replyError(m, client, 438, nullptr, true);
    return;
  }
  // The callback returns the key for this username, or nothing to refuse it. A refused name and a
  // wrong password get the same answer.
  const auto key = shared_.auth(*username, *realm, client.address());
  if (!key || !m.verifyIntegrity(*key)) {
    replyError(m, client, 400, nullptr);
    return;
  }
  if (unknown) {
    replyError(m, client, 420, &*key);
    return;
  }

  // Without an allocation this check passes, and the handler itself answers 437.
  if (m.method() != stun::Method::Allocate) {
    // An allocation answers only to the credentials that made it.
    if (Allocation* a = find(client); a != nullptr && a->username != *username) {
      replyError(m, client, 441, &*key);
      return;
    }
  }

  switch (m.method()) {
  case stun::Method::Allocate:
    allocate(m, client, std::string(*username), *key);
    break;
  case stun::Method::Refresh:
    refresh(m, client, *key);
    break;
  case stun::Method::CreatePermission:
    createPermission(m, client, *key);
    break;
  default:
    channelBind(m, client, *key);
    break;
  }
}

// Serves the first answer and repeats alike. The lifetime is computed from the expiry, so a repeat
// reports what is left. For a new allocation of 600 s a little less remains by now, and rounding
// up still gives 600.
void Front::allocateSuccess(const stun::Message& m, const Allocation& a, const Key& key)
{
  std::array<std::uint8_t, kResponseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::Allocate, stun::Class::Success),
                  m.transactionId());
  b.addXorAddress(stun::attr::XorRelayedAddress, a.relayed);
  const auto left =
    std::chrono::duration_cast<std::chrono::milliseconds>(a.expiry - SteadyClock::now());
  b.addU32(stun::attr::Lifetime, ceilSeconds(std::max(left, std::chrono::milliseconds(0))));
  b.addXorAddress(stun::attr::XorMappedAddress, a.client);
  if (a.reservation)
    b.add(stun::attr::ReservationToken, *a.reservation);
  replySuccess(b, a.client, key);
}

// Validates the request, takes a reserved port or binds a new one, and registers the allocation.
// Resources are taken in the order reservation, quota, socket, and a failure gives back what it
// holds before it answers.
void Front::allocate(const stun::Message& m, const udp::endpoint& client, const std::string& user,
                     const Key& key)
{
  if (Allocation* existing = find(client)) {
    // The same transaction again is a retransmission whose answer was lost.
    if (existing->allocateId == m.transactionId() && existing->username == user)
      allocateSuccess(m, *existing, key);
    else
      replyError(m, client, 437, &key);
    return;
  }
  const auto transport = m.u32(stun::attr::RequestedTransport);
  if (!transport) {
    replyError(m, client, 400, &key);
    return;
  }
  // The protocol is the first byte of the 4-byte value: 0x11000000 >> 24 is 0x11, which is 17.
  if ((*transport >> 24) != kUdpProtocol) {
    replyError(m, client, 442, &key);
    return;
  }
  const stun::Attribute* even = m.find(stun::attr::EvenPort);
  const stun::Attribute* token = m.find(stun::attr::ReservationToken);
  // A token stands for a port that is already chosen, so asking for an even port as well is
  // contradictory. The length check guards the 8-byte copy below.
  if (token != nullptr && (even != nullptr || token->length != 8)) {
    replyError(m, client, 400, &key);
    return;
  }
  if (const stun::Attribute* fam = m.find(stun::attr::RequestedAddressFamily)) {
    if (token != nullptr || fam->length != 4) {
      replyError(m, client, 400, &key);
      return;
    }
    // Family 0x01 is IPv4, the one family relayed here.
    if (m.value(*fam)[0] != 0x01) {
      replyError(m, client, 440, &key);
      return;
    }
  }
  if (even != nullptr && even->length < 1) {
    replyError(m, client, 400, &key);
    return;
  }
  // The top bit of EVEN-PORT is R, the wish to hold the next higher port for a later allocation.
  const bool reserveNext = even != nullptr && (m.value(*even)[0] & 0x80) != 0;

  using std::chrono::milliseconds;
  const auto& opt = shared_.options;
  // The default is also the minimum. With a default of 600 s and a maximum of 3600 s, asking for
  // 60 gives 600 and asking for 7200 gives 3600. The 64-bit product keeps a large 32-bit number of
  // seconds from overflowing.
  milliseconds lifetime = opt.defaultLifetime;
  if (const auto asked = m.u32(stun::attr::Lifetime))
    lifetime = std::max(opt.defaultLifetime,
                        std::min(milliseconds(std::int64_t{*asked} * 1000), opt.maxLifetime));

  // From here this function owns the descriptor until the socket takes it over. The token is spent
  // even if a later step fails.
  int reservedFd = -1;
  if (token != nullptr) {
    Token t;
    std::copy_n(m.value(*token).begin(), t.size(), t.begin());
    reservedFd = shared_.reservations.take(t);
    if (reservedFd < 0) {
      replyError(m, client, 508, &key);
      return;
    }
  }
  // From here on a failure must also release the quota, which the shared error exit below does.
  if (const int code = shared_.quota.acquire(user); code != 0) {
    if (reservedFd >= 0)
      ::close(reservedFd);
    replyError(m, client, code, &key);
    return;
  }

  auto a = std::make_shared<Allocation>(strand_, this);
  a->client = client;
  a->username = user;
  a->allocateId = m.transactionId();
  error_code ec;
  const auto bindAddr = shared_.address.bind;
  const auto proto = bindAddr.is_v4() ? udp::v4() : udp::v6();
  udp::socket next(strand_);
  // After a successful assign the socket owns the descriptor; after a failed one it is still ours
  // to close.
  if (reservedFd >= 0) {
    a->socket.assign(proto, reservedFd, ec);
    if (ec)
      ::close(reservedFd);
  }
  else {
    // EVEN-PORT: keep asking the system until the port it picks is even
    // (and, to reserve, the one above it is free); a handful of tries all
    // but always suffices.
    for (int attempt = 0; attempt < 32; ++attempt) {
      // Drops the pair of the last attempt. Closing a socket that isn't open does nothing, so the
      // first round is fine too.
      a->socket.close(ec);
      next.close(ec);
      a->socket.open(proto, ec);
      if (!ec)
        a->socket.bind(udp::endpoint(bindAddr, 0), ec);
      if (ec)
        break;
      const auto local = a->socket.local_endpoint(ec);
      if (ec)
        break;
      // Without EVEN-PORT the first port will do; with it but without R, an even port is enough.
      if (even == nullptr || (local.port() % 2 == 0 && !reserveNext))
        break;
      // Reserving needs the pair: if the system picked 50000, 50001 must bind as well. If that
      // fails, both are given up and a new pair is tried.
      if (local.port() % 2 == 0) {
        next.open(proto, ec);
        if (!ec)
          next.bind(udp::endpoint(bindAddr, static_cast<std::uint16_t>(local.port() + 1)), ec);
        if (!ec)
          break;
      }
      ec = asio::error::address_in_use; // stays if every try fails
    }
  }
  // Joins the announced address with the port the system chose; the bind address may differ from
  // it.
  if (!ec)
    a->relayed = udp::endpoint(shared_.address.relay, a->socket.local_endpoint(ec).port());
  // armRead drains the socket until it would block, so it must not wait in receive_from.
  if (!ec)
    a->socket.non_blocking(true, ec);
  if (!ec) {
    // Bursts from a peer queue here while the strand serves other sockets.
    error_code ignored;
    a->socket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    a->socket.set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
  }
  // Can't follow the token path, because a token together with EVEN-PORT was refused above. The
  // neighbour leaves this strand as a bare descriptor, since the allocation that claims it may
  // live on another one.
  if (!ec && reserveNext) {
    Token t;
    RAND_bytes(t.data(), static_cast<int>(t.size()));
    const int fd = next.release(ec);
    // When the store is full the descriptor is still ours, and the whole allocation fails rather
    // than going out without the requested reservation.
    if (!ec && !shared_.reservations.put(t, fd)) {
      ::close(fd);
      ec = asio::error::no_buffer_space;
    }
    if (!ec)
      a->reservation = t;
  }
  // Common exit for socket and reservation failures. close overwrites ec, so the answer doesn't
  // depend on it.
  if (ec) {
    shared_.quota.release(user);
    a->socket.close(ec);
    replyError(m, client, 508, &key);
    return;
  }
  // The expiry must be set before armTimer and allocateSuccess, which both read it.
  a->expiry = SteadyClock::now() + lifetime;
  allocations_.emplace(client, a);
  armRead(a);
  armTimer(a);
  allocateSuccess(m, *a, key);
}

// Renews the allocation, or ends it when the client asks for lifetime 0. Unlike in allocate there
// is no lower bound, so a client can shorten its time.
void Front::refresh(const stun::Message& m, const udp::endpoint& client, const Key& key)
{
  auto it = allocations_.find(client);
  if (it == allocations_.end()) {
    replyError(m, client, 437, &key);
    return;
  }
  if (const stun::Attribute* fam = m.find(stun::attr::RequestedAddressFamily)) {
    if (fam->length != 4 || m.value(*fam)[0] != 0x01) {
      replyError(m, client, 443, &key);
      return;
    }
  }
  using std::chrono::milliseconds;
  const auto& opt = shared_.options;
  milliseconds lifetime = opt.defaultLifetime;
  // Asking for 60 s gives 60 s here, and 0 stays 0; the maximum still applies.
  if (const auto asked = m.u32(stun::attr::Lifetime))
    lifetime = std::min(milliseconds(std::int64_t{*asked} * 1000), opt.maxLifetime);

  std::array<std::uint8_t, kResponseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::Refresh, stun::Class::Success),
                  m.transactionId());
  // destroy erases the map entry, so `it` is not used afterwards; the answer is built from the
  // request alone.
  if (lifetime.count() == 0) {
    destroy(it->second);
    b.addU32(stun::attr::Lifetime, 0);
  }
  else {
    Allocation& a = *it->second;
    a.expiry = SteadyClock::now() + lifetime;
    // Needed above all when the new expiry is earlier than the old one, as the running wait would
    // otherwise end too late.
    a.timer.cancel(); // its handler re-arms for the new expiry
    b.addU32(stun::attr::Lifetime, ceilSeconds(lifetime));
  }
  replySuccess(b, client, key);
}

// The policy comes first, so a denied address gets 403 whatever its family. On an IPv4 relay that
// doesn't allow loopback, ::1 gives 403, while 2001:db8::1 passes the policy and gives 443.
int Front::checkPeer(const udp::endpoint& peer) const
{
  if (deniedPeer(peer.address(), shared_.allowLoopback))
    return 403;
  if (peer.address().is_v4() != shared_.address.relay.is_v4())
    return 443;
  return 0;
}

// Installs or renews a permission for the address of each XOR-PEER-ADDRESS; ports in the request
// play no part. The first pass validates, the second changes state.
void Front::createPermission(const stun::Message& m, const udp::endpoint& client, const Key& key)
{
  Allocation* a = find(client);
  if (a == nullptr) {
    replyError(m, client, 437, &key);
    return;
  }
  // All or nothing: check every peer before installing any.
  std::size_t peers = 0;
  for (const auto& at : m.attributes()) {
    if (at.type != stun::attr::XorPeerAddress)
      continue;
    const auto peer = m.xorAddress(at);
    if (!peer) {
      replyError(m, client, 400, &key);
      return;
    }
    if (const int code = checkPeer(*peer); code != 0) {
      replyError(m, client, code, &key);
      return;
    }
    ++peers;
  }
  if (peers == 0) {
    replyError(m, client, 400, &key);
    return;
  }
  const auto now = SteadyClock::now();
  const auto expiry = now + shared_.options.permissionLifetime;
  // Removing expired entries first frees their places before the limit is checked.
  std::erase_if(a->permissions, [now](const Permission& p) { return p.expiry <= now; });
  for (const auto& at : m.attributes()) {
    if (at.type != stun::attr::XorPeerAddress)
      continue;
    // The first pass has decoded this same attribute, so the optional holds a value here.
    const auto addr = m.xorAddress(at)->address();
    auto it = std::find_if(a->permissions.begin(), a->permissions.end(),
                           [&](const Permission& p) { return p.addr == addr; });
    if (it != a->permissions.end()) {
      it->expiry = expiry;
      continue;
    }
    if (a->permissions.size() >= kMaxPermissions) {
      replyError(m, client, 508, &key);
      return;
    }
    a->permissions.push_back({addr, expiry});
  }
  std::array<std::uint8_t, kResponseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::CreatePermission, stun::Class::Success),
                  m.transactionId());
  replySuccess(b, client, key);
}

// Binds a channel number to a peer or renews the binding, and also grants or renews the permission
// for the peer's address, so a client needs no separate CreatePermission.
void Front::channelBind(const stun::Message& m, const udp::endpoint& client, const Key& key)
{
  Allocation* a = find(client);
  if (a == nullptr) {
    replyError(m, client, 437, &key);
    return;
  }
  const auto number = m.u32(stun::attr::ChannelNumber);
  const auto peer = m.xorAddress(stun::attr::XorPeerAddress);
  if (!number || !peer) {
    replyError(m, client, 400, &key);
    return;
  }
  // The number is the upper half of the 4-byte value; 0x40010000 gives channel 0x4001.
  const auto channel = static_cast<std::uint16_t>(*number >> 16);
  if (channel < stun::kMinChannel || channel > stun::kMaxChannel) {
    replyError(m, client, 400, &key);
    return;
  }
  if (const int code = checkPeer(*peer); code != 0) {
    replyError(m, client, code, &key);
    return;
  }
  const auto now = SteadyClock::now();
  // With expired bindings gone, their numbers and peers can be bound anew in the loop below.
  std::erase_if(a->channels, [now](const Channel& c) { return c.expiry <= now; });
  Channel* bound = nullptr;
  for (auto& c : a->channels) {
    // With 0x4001 bound to peer A, a request for 0x4001 and B matches the number alone and is
    // refused, as is 0x4002 with A. Both matching means a renewal, neither means an unrelated
    // binding.
    const bool sameNumber = c.number == channel;
    const bool samePeer = c.peer == *peer;
    if (sameNumber != samePeer) {
      // A number names one peer and a peer has one number, for the binding's life.
      replyError(m, client, 400, &key);
      return;
    }
    if (sameNumber)
      bound = &c;
  }
  std::erase_if(a->permissions, [now](const Permission& p) { return p.expiry <= now; });
  auto perm = std::find_if(a->permissions.begin(), a->permissions.end(),
                           [&](const Permission& p) { return p.addr == peer->address(); });
  // Checked before the channel list changes, so a refusal leaves no binding without its
  // permission.
  if (perm == a->permissions.end() && a->permissions.size() >= kMaxPermissions) {
    replyError(m, client, 508, &key);
    return;
  }
  // `bound` and `perm` are still valid here: nothing was added to or removed from their vectors
  // since they were found.
  if (bound != nullptr)
    bound->expiry = now + shared_.options.channelLifetime;
  else
    a->channels.push_back({channel, *peer, now + shared_.options.channelLifetime});
  if (perm != a->permissions.end())
    perm->expiry = now + shared_.options.permissionLifetime;
  else
    a->permissions.push_back({peer->address(), now + shared_.options.permissionLifetime});

  std::array<std::uint8_t, kResponseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::ChannelBind, stun::Class::Success),
                  m.transactionId());
  replySuccess(b, client, key);
}

// Ends one allocation by expiry or by a refresh to 0. The closed check makes the quota release
// happen once.
void Front::destroy(const std::shared_ptr<Allocation>& a)
{
  if (a->closed)
    return;
  a->closed = true;
  error_code ec;
  a->socket.close(ec);
  a->timer.cancel();
  shared_.quota.release(a->username);
  // Comes last because `a` may refer to the map's own pointer, as in refresh; after the erase
  // neither it nor the allocation may be touched.
  allocations_.erase(a->client);
}

// Takes the whole map out first and then closes the entries, instead of calling destroy, which
// would erase from the map during the loop.
void Front::closeAll()
{
  auto all = std::move(allocations_);
  allocations_.clear();
  for (auto& [client, a] : all) {
    a->closed = true;
    error_code ec;
    a->socket.close(ec);
    a->timer.cancel();
    shared_.quota.release(a->username);
  }
}

// Waits for readiness instead of starting a receive, so an idle allocation ties up no buffer. The
// pending handler keeps the allocation alive, and closing the socket ends the chain.
void Front::armRead(std::shared_ptr<Allocation> a)
{
  // Taken before `a` is moved into the handler, because the socket and strand are still needed in
  // the same expression.
  Allocation& ref = *a;
  ref.socket.async_wait(
    udp::socket::wait_read,
    asio::bind_executor(ref.front->strand(), [a = std::move(a)](error_code ec) mutable {
      if (ec || a->closed)
        return;
      // Fetched inside the handler, since the next one may run on another thread with its own
      // buffer.
      std::uint8_t* buf = scratch();
      // `closed` is tested per datagram: over TCP, relaying one may fail, close the connection and
      // with it this allocation.
      for (int i = 0; i < kBatch && !a->closed; ++i) {
        udp::endpoint peer;
        error_code rec;
        const std::size_t n =
          a->socket.receive_from(asio::buffer(buf + kHeadroom, kMaxDatagram), peer, 0, rec);
        // Covers an empty socket as well as a reported error; either way the handler goes back to
        // waiting.
        if (rec)
          break;
        a->front->relayToClient(*a, peer, buf + kHeadroom, n);
      }
      if (!a->closed)
        armRead(std::move(a));
    }));
}

// The error code is ignored on purpose: expiry and the cancel from refresh take the same path. If
// a refresh moved the end from minute 10 to 20, the cancelled wait runs this handler, finds time
// left and arms for minute 20.
void Front::armTimer(std::shared_ptr<Allocation> a)
{
  Allocation& ref = *a;
  ref.timer.expires_at(ref.expiry);
  ref.timer.async_wait(asio::bind_executor(ref.front->strand(), [a = std::move(a)](error_code) mutable {
    if (a->closed)
      return;
    if (SteadyClock::now() >= a->expiry)
      a->front->destroy(a);
    else
      armTimer(std::move(a));
  }));
}

} // namespace

// Owns the sockets, strands and threads. Its handlers capture a plain pointer to it, which holds
// because Close joins the threads before it is destroyed.
struct Server::Impl
{
  Impl(std::shared_ptr<asio::io_context> c, udp::socket u, tcp::acceptor t, RelayAddress address,
       std::string realm, AuthCallback auth, Options options)
    : ioc(std::move(c))
    , shared{address,
             std::move(realm),
             std::move(auth),
             options,
             NonceIssuer(options.clock, options.nonceLifetime),
             address.relay.is_loopback(),
             Quota(options.perUserQuota, options.totalQuota),
             {}}
    , udpStrand(asio::make_strand(*ioc))
    , udpSocket(std::move(u))
    , udpFront(shared, udpStrand)
    , acceptStrand(asio::make_strand(*ioc))
    , acceptor(std::move(t))
    , work(asio::make_work_guard(*ioc))
  {
    udpFront.attachUdp(&udpSocket);
  }

  // The UDP counterpart of Front::armRead. After a full batch it waits again, and if datagrams
  // remain the wait completes through the queue, giving other handlers a turn.
  void armUdp()
  {
    udpSocket.async_wait(udp::socket::wait_read, asio::bind_executor(udpStrand, [this](error_code ec) {
                           if (ec || stopping)
                             return;
                           std::uint8_t* buf = scratch();
                           for (int i = 0; i < kBatch; ++i) {
                             udp::endpoint from;
                             error_code rec;
                             const std::size_t n = udpSocket.receive_from(
                               asio::buffer(buf + kHeadroom, kMaxDatagram), from, 0, rec);
                             // The socket is drained. Other errors use up a round of the batch, so
                             // a run of them can't hold the thread.
                             if (rec == asio::error::would_block || rec == asio::error::try_again)
                               break;
                             if (rec)
                               continue; // e.g. an ICMP error reported on the socket
                             udpFront.handle({buf + kHeadroom, n}, from);
                           }
                           armUdp();
                         }));
  }

  void accept()
  {
    // A new strand per connection lets clients be served in parallel. The accepted socket is
    // created on it, while this handler runs on the accept strand.
    auto strand = asio::make_strand(*ioc);
    acceptor.async_accept(strand, asio::bind_executor(acceptStrand, [this, strand](error_code ec,
                                                                                   tcp::socket s) {
                            if (stopping || !acceptor.is_open())
                              return;
                            if (!ec)
                              adopt(std::move(s), strand);
                            else if (ec != asio::error::operation_aborted)
                              common::logf("relay: tcp accept: {}", ec.message());
                            // Also after an error, so one failed accept doesn't end listening.
                            accept();
                          }));
  }

  void adopt(tcp::socket s, const Strand& strand)
  {
    // `conn` is the sole owner until start() arms a read; the list holds weak pointers, and
    // expired ones are swept out here so it doesn't grow with past clients.
    auto conn = std::make_shared<TcpConnection>(shared, std::move(s), strand);
    {
      std::lock_guard lock(connMu);
      std::erase_if(conns, [](const std::weak_ptr<TcpConnection>& w) { return w.expired(); });
      conns.push_back(conn);
    }
    // This runs on the accept strand, so the start is posted to the strand that owns the
    // connection.
    asio::post(strand, [conn] { conn->start(); });
  }

  // An exception from a handler leaves ioc->run() but not the context's queue, so calling it again
  // resumes the work and the thread isn't lost. A normal return means the context ran out of work.
  void run()
  {
    for (;;) {
      try {
        ioc->run();
        return;
      }
      catch (const std::exception& e) {
        common::logf("relay: handler failed: {}", e.what());
      }
    }
  }

  // Declaration order matters: the context is built first and destroyed last, as sockets and
  // strands use it, and `shared` precedes udpFront, which refers to it.
  std::shared_ptr<asio::io_context> ioc;
  Shared shared;
  Strand udpStrand;
  udp::socket udpSocket;
  Front udpFront;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  std::mutex connMu;
  std::vector<std::weak_ptr<TcpConnection>> conns;
  // Keeps ioc->run() from returning while nothing is pending; Close resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // Atomic because Close sets it from the caller's thread while both the UDP and the accept strand
  // read it.
  std::atomic<bool> stopping{false};
  std::mutex closeMu;
  bool closed = false;
  // The two close errors are written on the strands and read after the threads are joined, which
  // is why they need no lock.
  error_code udpCloseError;
  error_code tcpCloseError;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<asio::io_context> ioc,
                                                       udp::socket udpSocket, tcp::acceptor listener,
                                                       RelayAddress address, std::string realm,
                                                       AuthCallback auth)
{
  return Create(std::move(ioc), std::move(udpSocket), std::move(listener), address, std::move(realm),
                std::move(auth), Options{});
}

// Checks come before anything starts. The sockets are taken by value, so a refused call closes
// them.
common::Result<std::unique_ptr<Server>> Server::Create(std::shared_ptr<asio::io_context> ioc,
                                                       udp::socket udpSocket, tcp::acceptor listener,
                                                       RelayAddress address, std::string realm,
                                                       AuthCallback auth, Options options)
{
  if (!ioc)
    return common::Error("relay: no io_context");
  if (!udpSocket.is_open())
    return common::Error("relay: udp socket is not open");
  if (!listener.is_open())
    return common::Error("relay: tcp listener is not open");
  if (!auth)
    return common::Error("relay: no authentication callback");
  // Relayed sockets are IPv4, so an IPv6 relay address would be a lie.
  if (!address.relay.is_v4() || address.relay.is_unspecified())
    return common::Error(fmt::format("relay: relay address {} is not a usable IPv4 address",
                                     address.relay.to_string()));
  if (!address.bind.is_v4())
    return common::Error(
      fmt::format("relay: bind address {} is not IPv4", address.bind.to_string()));
  if (options.threads == 0)
    options.threads = 1;

  // Required by armUdp, which reads until the socket would block.
  error_code ec;
  udpSocket.non_blocking(true, ec);
  if (ec)
    return common::Error("relay: udp socket: " + ec.message());
  // A larger receive buffer absorbs bursts the two threads cannot drain at once.
  udpSocket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  // The result is not checked: with smaller buffers the relay still works and drops more under
  // load.
  udpSocket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);

  auto impl = std::make_unique<Impl>(std::move(ioc), std::move(udpSocket), std::move(listener), address,
                                     std::move(realm), std::move(auth), std::move(options));
  Impl& i = *impl;
  // Posted so that the first waits start on their strands; they run once the threads below do. `i`
  // stays valid when `impl` moves into the Server, since the object itself stays where it is.
  asio::post(i.udpStrand, [&i] { i.armUdp(); });
  asio::post(i.acceptStrand, [&i] { i.accept(); });
  for (unsigned n = 0; n < i.shared.options.threads; ++n)
    i.threads.emplace_back([&i] { i.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Stops the relay and waits for its threads. A second caller blocks on closeMu until the first is
// done, then returns success without repeating a close error.
common::Status Server::Close()
{
  if (!impl_)
    return {};
  Impl& i = *impl_;
  std::lock_guard lock(i.closeMu);
  if (i.closed)
    return {};
  // A relay thread would wait for itself in join, so such a call is refused before any state
  // changes.
  for (const auto& t : i.threads)
    if (t.get_id() == std::this_thread::get_id())
      return common::Error("relay: Close called from a relay thread");
  i.closed = true;
  i.stopping = true;

  // Each socket is closed on the strand that owns it; the accept strand
  // also closes the connections, after which no new one can appear.
  asio::post(i.udpStrand, [&i] {
    // Closing ends the wait in armUdp; closeAll then ends the allocations of UDP clients and
    // returns their quota.
    i.udpSocket.close(i.udpCloseError);
    i.udpFront.closeAll();
  });
  asio::post(i.acceptStrand, [&i] {
    i.acceptor.close(i.tcpCloseError);
    std::lock_guard connLock(i.connMu);
    // A connection that is already gone gives no pointer and is skipped. The others are closed on
    // their own strands.
    for (auto& w : i.conns)
      if (auto c = w.lock())
        asio::post(c->strand(), [c] { c->close(); });
    i.conns.clear();
  });
  // Done after the two posts, so the threads can't run out of work before the shutdown has been
  // queued. With sockets and timers closed, nothing new is armed and run() returns.
  i.work.reset();
  for (auto& t : i.threads)
    t.join();
  i.threads.clear();
  // Waits for the join, because an allocate still running could put in another descriptor.
  i.shared.reservations.closeAll();

  // If both closes failed, the UDP error is the one reported.
  if (i.udpCloseError)
    return common::Error("relay: close udp: " + i.udpCloseError.message());
  if (i.tcpCloseError)
    return common::Error("relay: close tcp: " + i.tcpCloseError.message());
  return {};
}

// Covers owners that didn't call Close; the status is dropped, as a destructor can't return it.
Server::~Server()
{
  if (impl_)
    (void)Close();
}

} // namespace hub::ice::relay
