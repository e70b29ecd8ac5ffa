/*
 * Runs the server side of TURN: it authenticates client requests, keeps allocations with their
 * permissions and channels, and passes payload between clients and peers. Core::handle sorts
 * client bytes into ChannelData, Send indications and requests, while fromPeer carries traffic the
 * other way, and both answer or forward through Io. An Allocate gathers its quota place, socket
 * and reservation in an AllocationLease, which hands them to the Allocation on success, and
 * destroy later gives them back. Quota, Reservations, LivePorts and the descriptor count sit in
 * the shared Context behind locks or atomics, whereas a Core's own map has no lock. Expiry is
 * tested where state is used, so tick has to run only to reclaim what has lapsed.
 */
#include "turn/core.hpp"

#include "common/crypto.hpp"
#include "turn/counters.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

namespace hub::turn {

namespace {

using std::chrono::milliseconds;
using stun::ErrorCode;

constexpr std::uint8_t udpProtocol = 17;
// The cap is per allocation, and it also bounds the linear scan that permitted makes for relayed
// packets.
constexpr std::size_t maxPermissions = 256;
constexpr std::size_t responseSize = 1024;

void countRelayed(Transport t, Direction d, std::size_t bytes) noexcept
{
  // The cast carries the enumerator's number across unchanged, so Transport and TurnTransport must
  // list the transports in the same order.
  counters().relayed(static_cast<TurnTransport>(t), d, bytes);
}

// Transaction ids for Data indications. Nobody answers an indication, so
// they only need to differ, not to be unpredictable; drawing from the
// system's random source per packet would cost more than the relaying.
stun::TransactionId nextIndicationId() noexcept
{
  // One generator per thread, seeded on first use, so no lock is needed and threads do not share a
  // sequence.
  thread_local std::uint64_t state = [] {
    std::array<std::uint8_t, sizeof(std::uint64_t)> raw{};
    common::randomBytes(raw);
    std::uint64_t seed = 0;
    std::memcpy(&seed, raw.data(), raw.size());
    // A xorshift state of zero stays zero for good and would give equal ids; setting the low bit
    // rules that out.
    return seed | 1;
  }();
  stun::TransactionId tid{};
  for (std::size_t i = 0; i < tid.size(); i += 4)
  {
    // The shifts turn an odd or even nonzero state into another nonzero one. The low 32 bits of
    // each state fill four bytes of the id, so the id's size must be a multiple of four.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const auto v = static_cast<std::uint32_t>(state);
    std::memcpy(tid.data() + i, &v, 4);
  }
  return tid;
}

std::uint32_t ceilSeconds(milliseconds d)
{
  // Rounds up, so time that is left is never reported as 0: 1 ms gives 1, 1000 ms gives 1 and 1001
  // ms gives 2. A negative duration counts as 0 before the conversion to unsigned.
  return static_cast<std::uint32_t>((std::max(d, milliseconds(0)).count() + 999) / 1000);
}

/// LIFETIME as asked, clamped to [default, max]; 0 stays 0 (a Refresh that
/// ends the allocation). Asking below the default gets the default.
milliseconds grantedLifetime(const stun::Message& m, const Options& opt)
{
  const auto asked = m.u32(stun::attr::Lifetime);
  if (!asked)
    return opt.defaultLifetime;
  if (*asked == 0)
    return milliseconds(0);
  // Widening to 64 bits first keeps the multiplication by 1000 from overflowing. With a default of
  // 600 s and a maximum of 3600 s, asking for 60 grants 600 and asking for 7200 grants 3600. The
  // default is applied last, so it wins over a smaller maximum.
  return std::max(opt.defaultLifetime, std::min(milliseconds(std::int64_t{*asked} * 1000), opt.maxLifetime));
}

/// An Allocate request that passed every check that takes nothing.
struct AllocateRequest
{
  std::optional<Token> token; // the port an earlier EVEN-PORT reserved
  bool even = false;
  bool reserveNext = false; // EVEN-PORT with R: hold the port above as well
  bool dontFragment = false;
  milliseconds lifetime{};
};

/// What an Allocate asks for, or the error that refuses it. Reads the
/// message alone, so a refusal here has nothing to give back.
std::variant<AllocateRequest, ErrorCode> readAllocate(const stun::Message& m, const Options& opt)
{
  const auto transport = m.u32(stun::attr::RequestedTransport);
  if (!transport)
    return ErrorCode::BadRequest;
  // The protocol number is the top byte of the attribute: 0x11000000 >> 24 is 17. The lower three
  // bytes are ignored.
  if ((*transport >> 24) != udpProtocol)
    return ErrorCode::UnsupportedTransportProtocol;
  const stun::Attribute* even = m.find(stun::attr::EvenPort);
  const stun::Attribute* token = m.find(stun::attr::ReservationToken);
  // A token already names a particular port, so it cannot be combined with a wish for an even one.
  // The length test also keeps the copy into the 8-byte Token below within the attribute.
  if (token != nullptr && (even != nullptr || token->length != 8))
    return ErrorCode::BadRequest;
  if (const stun::Attribute* fam = m.find(stun::attr::RequestedAddressFamily))
  {
    // The reserved socket's family is settled already, so a token excludes this attribute too. The
    // length is checked before the first byte is read; 0x01 there means IPv4.
    if (token != nullptr || fam->length != 4)
      return ErrorCode::BadRequest;
    if (m.value(*fam)[0] != 0x01)
      return ErrorCode::AddressFamilyNotSupported;
  }
  // An empty attribute has no byte to hold the R bit, which is read further down.
  if (even != nullptr && even->length < 1)
    return ErrorCode::BadRequest;

  AllocateRequest r;
  if (token != nullptr)
  {
    r.token.emplace();
    std::copy_n(m.value(*token).begin(), r.token->size(), r.token->begin());
  }
  r.even = even != nullptr;
  r.reserveNext = r.even && (m.value(*even)[0] & 0x80) != 0;
  r.dontFragment = m.find(stun::attr::DontFragment) != nullptr;
  // grantedLifetime lets 0 through because it ends an allocation in a Refresh. A new allocation
  // cannot start out ended, so here 0 is raised to the default.
  r.lifetime = std::max(grantedLifetime(m, opt), opt.defaultLifetime);
  return r;
}

/// What an Allocate takes before it can answer: a place in the quota, the
/// relayed socket, and for EVEN-PORT with R the port above it held under a
/// token. Whatever the lease still holds when it goes is given back, so a
/// refusal at any step, or an exception, leaves quota, sockets and
/// reservations as they were; `grant` hands it all to the allocation, which
/// gives it back when it ends (Core::destroy).
class AllocationLease
{
public:
  AllocationLease(Context& ctx, Io& io) noexcept : ctx_(ctx), io_(io) {}
  AllocationLease(const AllocationLease&) = delete;
  AllocationLease& operator=(const AllocationLease&) = delete;

  // Each member is tested separately because a refusal can come after any of the steps. After
  // grant all three are empty and nothing is given back.
  ~AllocationLease()
  {
    if (reservation_)
      ctx_.reservations.drop(*reservation_);
    if (socket_)
      socket_->close();
    if (user_ != nullptr)
      ctx_.quota.release(*user_);
  }

  std::optional<ErrorCode> takeReserved(const Token& token, SteadyTime now)
  {
    // Taking removes the token from the table, so it works once. An unknown token and an expired
    // one both give nullptr and the same error.
    socket_ = ctx_.reservations.take(token, now);
    return socket_ ? std::nullopt : std::optional(ErrorCode::InsufficientCapacity);
  }

  /// `user` must outlive the lease.
  std::optional<ErrorCode> takeQuota(const std::string& user)
  {
    auto refused = ctx_.quota.acquire(user);
    // Only a place that was really taken is remembered; otherwise the destructor would release one
    // that belongs to another allocation of the same user.
    if (!refused)
      user_ = &user;
    return refused;
  }

  /// A fresh relayed socket unless a reserved one was taken; with
  /// `reserveNext`, the one above it too, held under a fresh token.
  std::optional<ErrorCode> open(bool even, bool reserveNext, SteadyTime now)
  {
    // A token brought its own socket. readAllocate refuses EVEN-PORT beside a token, so returning
    // early skips no request for the port above.
    if (socket_)
      return std::nullopt;
    std::shared_ptr<RelayedSocket> next;
    socket_ = io_.openRelayed(even, reserveNext ? &next : nullptr);
    if (!reserveNext)
      return socket_ ? std::nullopt : std::optional(ErrorCode::InsufficientCapacity);
    // Both sockets are needed: an even port without its neighbour does not satisfy the request and
    // ends in the refusal below.
    if (socket_ && next)
    {
      // The token is all that stands between the held port and anyone who
      // asks for it, so it must not be guessable.
      Token token;
      common::randomBytes(token, ctx_.options.random);
      // The table gets a copy of the pointer, so `next` is still set if it is refused and can be
      // closed below.
      if (ctx_.reservations.put(token, next, now))
      {
        reservation_ = token;
        return std::nullopt;
      }
    }
    // The upper socket is not a member of the lease, so it has to be closed here. The lower one is
    // in socket_ and is closed by the destructor.
    if (next)
      next->close();
    return ErrorCode::InsufficientCapacity;
  }

  void grant(Allocation& a) noexcept
  {
    a.socket = std::move(socket_);
    // Moving from an optional leaves it engaged, so it is exchanged for an empty one. Otherwise
    // the destructor would drop a reservation the allocation now owns.
    a.reservation = std::exchange(reservation_, std::nullopt);
    // Forgetting the user keeps the quota place taken; Core::destroy releases it later under the
    // allocation's username.
    user_ = nullptr;
  }

private:
  Context& ctx_;
  Io& io_;
  // Non-null exactly while the lease owes a quota place. It points at the caller's string and does
  // not own it.
  const std::string* user_ = nullptr;
  std::shared_ptr<RelayedSocket> socket_;
  std::optional<Token> reservation_;
};

} // namespace

std::optional<ErrorCode> Quota::acquire(const std::string& user)
{
  std::lock_guard lock(mu_);
  // The total is tested first, so a user at their own limit on a full relay is told
  // InsufficientCapacity. With perUser_ at 2, a user's third call finds n == 2 and is refused.
  if (count_ >= total_)
    return ErrorCode::InsufficientCapacity;
  auto it = users_.find(user);
  const std::size_t n = it == users_.end() ? 0 : it->second;
  if (n >= perUser_)
    return ErrorCode::AllocationQuotaReached;
  // The map changes before count_, so if emplace throws, both are still as they were. Refused
  // users get no entry.
  if (it == users_.end())
    users_.emplace(user, 1);
  else
    ++it->second;
  ++count_;
  return std::nullopt;
}

void Quota::release(const std::string& user)
{
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  // An unknown user leaves count_ alone, which keeps it equal to the sum of the per-user counts.
  if (it == users_.end())
    return;
  --count_;
  // Entries at zero are removed, so the map holds just the users with an allocation and does not
  // grow with each name seen.
  if (--it->second == 0)
    users_.erase(it);
}

std::size_t Quota::used() const
{
  std::lock_guard lock(mu_);
  return count_;
}

bool Reservations::put(const Token& token, std::shared_ptr<RelayedSocket> socket, SteadyTime now)
{
  std::lock_guard lock(mu_);
  // Expired reservations go first so that they do not use up maxHeld. When put returns false it
  // has not closed the socket; that stays with the caller.
  purge(now);
  if (held_.size() >= maxHeld)
    return false;
  held_[token] = {std::move(socket), now + holdTime};
  return true;
}

std::shared_ptr<RelayedSocket> Reservations::take(const Token& token, SteadyTime now)
{
  std::lock_guard lock(mu_);
  // Purging first means an expired token finds nothing, even if no call has cleaned the table
  // since it lapsed. Lookup and removal share one lock, so of two cores presenting the same token
  // only one gets the socket.
  purge(now);
  auto it = held_.find(token);
  if (it == held_.end())
    return nullptr;
  auto socket = std::move(it->second.first);
  held_.erase(it);
  return socket;
}

void Reservations::drop(const Token& token)
{
  std::lock_guard lock(mu_);
  auto it = held_.find(token);
  // Finding nothing is normal: an allocation keeps its token after the port has been taken by
  // another one or has expired.
  if (it == held_.end())
    return;
  it->second.first->close();
  held_.erase(it);
}

void Reservations::closeAll()
{
  std::lock_guard lock(mu_);
  for (auto& [t, h] : held_)
    h.first->close();
  held_.clear();
}

std::size_t Reservations::size() const
{
  std::lock_guard lock(mu_);
  return held_.size();
}

// The caller must hold mu_; locking it again here would deadlock. It runs only from put and take,
// so size can still count reservations that have expired.
void Reservations::purge(SteadyTime now)
{
  std::erase_if(held_, [now](auto& kv) {
    if (kv.second.second > now)
      return false;
    kv.second.first->close();
    return true;
  });
}

void LivePorts::add(std::uint16_t port) noexcept
{
  // One bit per port, 1024 words of 64: port 49153 is word 768, bit 1. The atomic OR keeps changes
  // other cores make to the same word. Relaxed order is enough because the bit publishes no other
  // data.
  bits_[port / 64].fetch_or(std::uint64_t{1} << (port % 64), std::memory_order_relaxed);
}

void LivePorts::remove(std::uint16_t port) noexcept
{
  bits_[port / 64].fetch_and(~(std::uint64_t{1} << (port % 64)), std::memory_order_relaxed);
}

bool LivePorts::contains(std::uint16_t port) const noexcept
{
  return (bits_[port / 64].load(std::memory_order_relaxed) >> (port % 64)) & 1;
}

// Members initialise in declaration order, so `options` is ready when nonces, peers and quota read
// it. They must read the member, not `o`, which has been moved from; moving `options` below them
// in the struct would break this.
Context::Context(RelayAddress a, std::string r, AuthCallback au, Options o)
    : address(a), realm(std::move(r)), auth(std::move(au)), options(std::move(o)),
      nonces(options.clock, options.nonceLifetime), peers(a.relay, options.allowPeers),
      quota(options.perUserQuota, options.totalQuota)
{}

bool Context::takeDescriptor() noexcept
{
  std::size_t n = descriptors.load(std::memory_order_relaxed);
  do
  {
    if (n >= options.maxDescriptors)
      return false;
  } while (!descriptors.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

bool Allocation::permitted(const boost::asio::ip::address& a, SteadyTime now) const noexcept
{
  // Matches the address and ignores the port. The first match decides, which relies on one entry
  // per address; createPermission and channelBind look for an entry before adding one.
  for (const auto& p : permissions)
    if (p.addr == a)
      return p.expiry > now;
  return false;
}

// An allocation past its expiry is still returned until tick destroys it. The pointer is valid
// until the allocation is destroyed.
Allocation* Core::find(const Endpoint& client) noexcept
{
  auto it = allocations_.find(client);
  if (it == allocations_.end())
    return nullptr;
  return it->second.get();
}

void Core::handle(std::span<const std::uint8_t> bytes, const Endpoint& client, Transport t, SteadyTime now)
{
  if (bytes.empty())
    return;
  // The top two bits tell the formats apart: STUN messages start with 00 and channel numbers with
  // 01. A first byte of 0x40 is ChannelData, 0x00 is STUN.
  if ((bytes[0] & 0xC0) == 0x40)
  {
    handleChannelData(bytes, client, now);
    return;
  }
  const auto m = stun::Message::parse(bytes);
  if (!m || !m->fingerprintOk())
    return;
  switch (m->cls())
  {
  case stun::Class::Request:
    handleRequest(*m, client, t, now);
    break;
  case stun::Class::Indication:
    if (m->method() == stun::Method::Send)
      handleSend(*m, client, now);
    break;
  default:
    break; // responses are for clients, not for us
  }
}

void Core::handleChannelData(std::span<const std::uint8_t> bytes, const Endpoint& client,
                             SteadyTime now) noexcept
{
  const auto cd = stun::parseChannelData(bytes);
  if (!cd)
    return;
  Allocation* a = find(client);
  if (a == nullptr || a->expiry <= now)
    return;
  for (const auto& c : a->channels)
  {
    if (c.number != cd->channel)
      continue;
    // A live binding is not enough: the peer's permission must be live too, and it has its own
    // expiry. Channel numbers are unique within an allocation, so there is no point in looking
    // further.
    if (c.expiry <= now || !a->permitted(c.peer.address(), now))
      return;
    a->socket->sendTo(cd->payload, c.peer, a->dontFragment);
    countRelayed(a->transport, Direction::ToPeer, cd->payload.size());
    return;
  }
}

void Core::handleSend(const stun::Message& m, const Endpoint& client, SteadyTime now) noexcept
{
  Allocation* a = find(client);
  if (a == nullptr || a->expiry <= now)
    return;
  const auto peer = m.xorAddress(stun::attr::XorPeerAddress);
  const stun::Attribute* data = m.find(stun::attr::Data);
  if (!peer || data == nullptr)
    return;
  // Denied peers never get a permission, so this check also drops them.
  if (!a->permitted(peer->address(), now))
    return;
  // DF applies if the allocation was made with it or if this one indication asks for it.
  const bool df = a->dontFragment || m.find(stun::attr::DontFragment) != nullptr;
  a->socket->sendTo(m.value(*data), *peer, df);
  countRelayed(a->transport, Direction::ToPeer, data->length);
}

void Core::fromPeer(Allocation& a, const Endpoint& peer, std::uint8_t* payload, std::size_t n,
                    SteadyTime now) noexcept
{
  if (a.closed || a.expiry <= now || !a.permitted(peer.address(), now))
    return;
  for (const auto& c : a.channels)
  {
    // The whole endpoint must match, port included. A permitted address sending from another port
    // gets a Data indication instead.
    if (c.peer != peer || c.expiry <= now)
      continue;
    // The 4-byte header goes directly before the payload, so nothing is copied. Channel 0x4001
    // with 5 bytes gives 40 01 00 05 and a size of 9, padded to 12 on a stream; the length field
    // keeps the 5.
    std::uint8_t* start = payload - 4;
    start[0] = static_cast<std::uint8_t>(c.number >> 8);
    start[1] = static_cast<std::uint8_t>(c.number);
    start[2] = static_cast<std::uint8_t>(n >> 8);
    start[3] = static_cast<std::uint8_t>(n);
    std::size_t size = n + 4;
    // Streams need ChannelData padded to 4; datagrams don't.
    if (a.transport != Transport::Udp)
      while (size % 4 != 0)
        start[size++] = 0;
    io_.toClient({start, size}, a.client);
    countRelayed(a.transport, Direction::ToClient, n);
    return;
  }
  const auto tid = nextIndicationId();
  std::uint8_t* start = stun::writeDataIndicationPrefix(payload, n, tid, peer);
  std::size_t end = static_cast<std::size_t>(payload - start) + n;
  // STUN attributes are padded to 4 on every transport, so unlike ChannelData there is no
  // exception for UDP. At most three bytes are written after the payload.
  while (end % 4 != 0)
    start[end++] = 0;
  io_.toClient({start, end}, a.client);
  countRelayed(a.transport, Direction::ToClient, n);
}

void Core::replyError(const stun::Message& m, const Endpoint& client, ErrorCode code, const Key* key,
                      bool challenge)
{
  if (m.method() == stun::Method::Allocate)
    counters().allocateRefused[metrics::slotOf(turnCodes, static_cast<unsigned>(code))].add();
  std::array<std::uint8_t, responseSize> out;
  stun::Builder b(out, stun::messageType(m.method(), stun::Class::Error), m.transactionId());
  b.addErrorCode(code);
  // A challenge carries the realm and a fresh nonce, which the client needs to sign its next
  // attempt.
  if (challenge)
  {
    b.addText(stun::attr::Realm, ctx_.realm);
    b.addText(stun::attr::Nonce, ctx_.nonces.issue());
  }
  if (code == ErrorCode::UnknownAttribute)
  {
    std::array<std::uint16_t, stun::maxAttributes> unknown{};
    std::size_t count = 0;
    for (const auto& at : m.attributes())
      if (!stun::isKnownRequired(at.type))
        unknown[count++] = at.type;
    b.addUnknownAttributes({unknown.data(), count});
  }
  // The key is null for errors raised before the credentials are proven, and those replies go out
  // unsigned. FINGERPRINT has to be the last attribute, so integrity is added first.
  if (key != nullptr)
    b.addIntegrity(*key);
  b.addFingerprint();
  io_.toClient(b.bytes(), client);
}

void Core::replySuccess(stun::Builder& b, const Endpoint& client, const Key& key)
{
  b.addIntegrity(key);
  b.addFingerprint();
  io_.toClient(b.bytes(), client);
}

void Core::handleRequest(const stun::Message& m, const Endpoint& client, Transport t, SteadyTime now)
{
  // Noted here, but for methods that need credentials it is answered only after they are verified,
  // so that reply can be signed.
  bool unknown = false;
  for (const auto& at : m.attributes())
    unknown = unknown || !stun::isKnownRequired(at.type);

  if (m.method() == stun::Method::Binding)
  {
    if (unknown)
    {
      replyError(m, client, ErrorCode::UnknownAttribute, nullptr);
      return;
    }
    std::array<std::uint8_t, responseSize> out;
    stun::Builder b(out, stun::messageType(stun::Method::Binding, stun::Class::Success), m.transactionId());
    b.addXorAddress(stun::attr::XorMappedAddress, client);
    b.addFingerprint();
    io_.toClient(b.bytes(), client);
    counters().bindingRequests.add();
    return;
  }

  switch (m.method())
  {
  case stun::Method::Allocate:
  case stun::Method::Refresh:
  case stun::Method::CreatePermission:
  case stun::Method::ChannelBind:
    break;
  default:
    replyError(m, client, ErrorCode::BadRequest, nullptr);
    return;
  }

  // Every request proves itself afresh: nothing is remembered between them
  // but the allocation, and the allocation grants nothing by itself.
  if (!m.hasIntegrity())
  {
    replyError(m, client, ErrorCode::Unauthorized, nullptr, true);
    return;
  }
  const auto username = m.text(stun::attr::Username);
  const auto realm = m.text(stun::attr::Realm);
  const auto nonce = m.text(stun::attr::Nonce);
  if (!username || !realm || !nonce)
  {
    replyError(m, client, ErrorCode::BadRequest, nullptr);
    return;
  }
  // Checked before the key is looked up. The reply brings a new nonce, so a client with an expired
  // one can simply retry.
  if (!ctx_.nonces.valid(*nonce))
  {
    replyError(m, client, ErrorCode::StaleNonce, nullptr, true);
    return;
  }
  const auto key = ctx_.auth(*username, *realm, client.address());
  if (!key || !m.verifyIntegrity(*key))
  {
    replyError(m, client, ErrorCode::BadRequest, nullptr);
    return;
  }
  if (unknown)
  {
    replyError(m, client, ErrorCode::UnknownAttribute, &*key);
    return;
  }

  // Allocate is left out because it compares the username itself to recognise a retransmission.
  // With no allocation at all, the handlers below answer AllocationMismatch.
  if (m.method() != stun::Method::Allocate)
  {
    // An allocation answers only to the credentials that made it.
    if (Allocation* a = find(client); a != nullptr && a->username != *username)
    {
      replyError(m, client, ErrorCode::WrongCredentials, &*key);
      return;
    }
  }

  switch (m.method())
  {
  case stun::Method::Allocate:
    allocate(m, client, t, std::string(*username), *key, now);
    break;
  case stun::Method::Refresh:
    refresh(m, client, *key, now);
    break;
  case stun::Method::CreatePermission:
    createPermission(m, client, *key, now);
    break;
  // The first switch let just four methods through, so what remains here is ChannelBind. A method
  // added there needs its own case here.
  default:
    channelBind(m, client, *key, now);
    break;
  }
}

void Core::allocateSuccess(const stun::Message& m, const Allocation& a, const Key& key, SteadyTime now)
{
  std::array<std::uint8_t, responseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::Allocate, stun::Class::Success), m.transactionId());
  b.addXorAddress(stun::attr::XorRelayedAddress, a.relayed);
  // Reports the time left, not the time granted: a retransmission answered 1.5 s into 600 s has
  // 598.5 s left and says 599.
  b.addU32(stun::attr::Lifetime, ceilSeconds(std::chrono::duration_cast<milliseconds>(a.expiry - now)));
  b.addXorAddress(stun::attr::XorMappedAddress, a.client);
  if (a.reservation)
    b.add(stun::attr::ReservationToken, *a.reservation);
  replySuccess(b, a.client, key);
}

void Core::allocate(const stun::Message& m, const Endpoint& client, Transport t, const std::string& user,
                    const Key& key, SteadyTime now)
{
  if (Allocation* existing = find(client))
  {
    // The same transaction again is a retransmission whose answer was lost.
    if (existing->allocateId == m.transactionId() && existing->username == user)
      allocateSuccess(m, *existing, key, now);
    else
      replyError(m, client, ErrorCode::AllocationMismatch, &key);
    return;
  }
  const auto request = readAllocate(m, ctx_.options);
  if (const auto* refused = std::get_if<ErrorCode>(&request))
  {
    replyError(m, client, *refused, &key);
    return;
  }
  const auto& r = std::get<AllocateRequest>(request);

  AllocationLease lease(ctx_, io_);
  // The order matters: a reserved socket is taken first so that open finds it and does not ask for
  // another. On a refusal the lease gives back what it holds as this function returns.
  auto refused = r.token ? lease.takeReserved(*r.token, now) : std::nullopt;
  if (!refused)
    refused = lease.takeQuota(user);
  if (!refused)
    refused = lease.open(r.even, r.reserveNext, now);
  if (refused)
  {
    replyError(m, client, *refused, &key);
    return;
  }

  auto a = std::make_unique<Allocation>();
  a->core = this;
  a->transport = t;
  a->client = client;
  a->username = user;
  a->allocateId = m.transactionId();
  a->dontFragment = r.dontFragment;
  // From here the allocation owns the socket, so its port can be read only after this line.
  lease.grant(*a);
  a->relayed = Endpoint(ctx_.address.relay, a->socket->port());
  a->expiry = now + r.lifetime;
  ctx_.live.add(a->socket->port());
  // The map takes over the unique_ptr, so `a` is null after the emplace. The reference stays good
  // because the object itself does not move.
  Allocation& ref = *a;
  allocations_.emplace(client, std::move(a));
  // Datagrams can lead to fromPeer once the socket is served, so the allocation is filled in and
  // stored beforehand.
  io_.serve(ref.socket, ref);
  counters().allocationsCreated.add();
  counters().allocations.add();
  counters().allocationsBy[static_cast<std::size_t>(t)].add();
  allocateSuccess(m, ref, key, now);
}

void Core::refresh(const stun::Message& m, const Endpoint& client, const Key& key, SteadyTime now)
{
  Allocation* a = find(client);
  if (a == nullptr || a->expiry <= now)
  {
    replyError(m, client, ErrorCode::AllocationMismatch, &key);
    return;
  }
  if (const stun::Attribute* fam = m.find(stun::attr::RequestedAddressFamily))
  {
    if (fam->length != 4 || m.value(*fam)[0] != 0x01)
    {
      replyError(m, client, ErrorCode::PeerAddressFamilyMismatch, &key);
      return;
    }
  }
  const milliseconds lifetime = grantedLifetime(m, ctx_.options);
  std::array<std::uint8_t, responseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::Refresh, stun::Class::Success), m.transactionId());
  // destroy frees the allocation, so `a` must not be used after this; the reply needs just the
  // lifetime, client and key. Ending it is answered as a success with LIFETIME 0.
  if (lifetime.count() == 0)
    destroy(*a);
  else
    a->expiry = now + lifetime;
  b.addU32(stun::attr::Lifetime, ceilSeconds(lifetime));
  replySuccess(b, client, key);
}

std::optional<ErrorCode> Core::checkPeer(const Endpoint& peer) const noexcept
{
  const LivePorts& live = ctx_.live;
  // The policy gets a way to ask whether a port belongs to a live allocation. Only its denials are
  // counted, not the family mismatch below.
  if (!ctx_.peers.permits(peer.address(), peer.port(), [&live](std::uint16_t p) { return live.contains(p); }))
  {
    counters().peersDenied.add();
    return ErrorCode::Forbidden;
  }
  // An IPv4 peer written as IPv6 is still an IPv6 address to a relayed
  // IPv4 socket, which could not send to it.
  if (peer.address().is_v4() != ctx_.address.relay.is_v4())
    return ErrorCode::PeerAddressFamilyMismatch;
  return std::nullopt;
}

void Core::createPermission(const stun::Message& m, const Endpoint& client, const Key& key, SteadyTime now)
{
  Allocation* a = find(client);
  if (a == nullptr || a->expiry <= now)
  {
    replyError(m, client, ErrorCode::AllocationMismatch, &key);
    return;
  }
  // All or nothing: check every peer before installing any.
  std::size_t peers = 0;
  for (const auto& at : m.attributes())
  {
    if (at.type != stun::attr::XorPeerAddress)
      continue;
    const auto peer = m.xorAddress(at);
    if (!peer)
    {
      replyError(m, client, ErrorCode::BadRequest, &key);
      return;
    }
    if (const auto code = checkPeer(*peer))
    {
      replyError(m, client, *code, &key);
      return;
    }
    ++peers;
  }
  if (peers == 0)
  {
    replyError(m, client, ErrorCode::BadRequest, &key);
    return;
  }
  const auto expiry = now + ctx_.options.permissionLifetime;
  // Lapsed entries are cleared so they do not count towards maxPermissions. An address whose
  // permission had expired is then added and counted as new.
  std::erase_if(a->permissions, [now](const Permission& p) { return p.expiry <= now; });
  for (const auto& at : m.attributes())
  {
    if (at.type != stun::attr::XorPeerAddress)
      continue;
    // Dereferenced without a test because the first pass has already decoded each of these
    // attributes.
    const auto addr = m.xorAddress(at)->address();
    auto it = std::find_if(a->permissions.begin(), a->permissions.end(),
                           [&](const Permission& p) { return p.addr == addr; });
    // This also covers an address named twice in one request: the second mention renews the entry
    // the first one added.
    if (it != a->permissions.end())
    {
      it->expiry = expiry;
      continue;
    }
    if (a->permissions.size() >= maxPermissions)
    {
      replyError(m, client, ErrorCode::InsufficientCapacity, &key);
      return;
    }
    a->permissions.push_back({addr, expiry});
    counters().permissions.add();
  }
  std::array<std::uint8_t, responseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::CreatePermission, stun::Class::Success),
                  m.transactionId());
  replySuccess(b, client, key);
}

void Core::channelBind(const stun::Message& m, const Endpoint& client, const Key& key, SteadyTime now)
{
  Allocation* a = find(client);
  if (a == nullptr || a->expiry <= now)
  {
    replyError(m, client, ErrorCode::AllocationMismatch, &key);
    return;
  }
  const auto number = m.u32(stun::attr::ChannelNumber);
  const auto peer = m.xorAddress(stun::attr::XorPeerAddress);
  if (!number || !peer)
  {
    replyError(m, client, ErrorCode::BadRequest, &key);
    return;
  }
  // The channel number is the upper half of the attribute: 0x40010000 >> 16 is 0x4001. The lower
  // half is ignored.
  const auto channel = static_cast<std::uint16_t>(*number >> 16);
  if (channel < stun::minChannel || channel > stun::maxChannel)
  {
    replyError(m, client, ErrorCode::BadRequest, &key);
    return;
  }
  if (const auto code = checkPeer(*peer))
  {
    replyError(m, client, *code, &key);
    return;
  }
  // An expired binding still holds its number and its peer until it has
  // cooled down, so late packets for the old pairing cannot reach a new one.
  const auto cooldown = ctx_.options.channelCooldown;
  // With a lifetime of 600 s and a cooldown of 300 s, a channel bound at 0 carries data until 600
  // and keeps its number and peer reserved until 900.
  std::erase_if(a->channels, [now, cooldown](const Channel& c) { return c.expiry + cooldown <= now; });
  Channel* bound = nullptr;
  for (auto& c : a->channels)
  {
    const bool sameNumber = c.number == channel;
    const bool samePeer = c.peer == *peer;
    // If 0x4001 is bound to peer A, then 0x4001 with B and 0x4002 with A each match on one side
    // and are refused. 0x4001 with A renews, and 0x4002 with B matches neither and passes on.
    if (sameNumber != samePeer)
    {
      // A number names one peer and a peer has one number, for the binding's life.
      replyError(m, client, ErrorCode::BadRequest, &key);
      return;
    }
    if (sameNumber)
      bound = &c;
  }
  std::erase_if(a->permissions, [now](const Permission& p) { return p.expiry <= now; });
  auto perm = std::find_if(a->permissions.begin(), a->permissions.end(),
                           [&](const Permission& p) { return p.addr == peer->address(); });
  // Tested before any channel is touched, so a refusal here neither adds nor extends a binding.
  if (perm == a->permissions.end() && a->permissions.size() >= maxPermissions)
  {
    replyError(m, client, ErrorCode::InsufficientCapacity, &key);
    return;
  }
  auto& counts = counters();
  // The binding may have expired and be cooling down; the same pair may take it up again. The
  // pointer is still valid because channels has not changed since the search.
  if (bound != nullptr)
    bound->expiry = now + ctx_.options.channelLifetime;
  else
  {
    a->channels.push_back({channel, *peer, now + ctx_.options.channelLifetime});
    counts.channelBinds.add();
  }
  // Binding a channel also grants or renews the peer's permission, since relaying on the channel
  // needs both.
  if (perm != a->permissions.end())
    perm->expiry = now + ctx_.options.permissionLifetime;
  else
  {
    a->permissions.push_back({peer->address(), now + ctx_.options.permissionLifetime});
    counts.permissions.add();
  }

  std::array<std::uint8_t, responseSize> out;
  stun::Builder b(out, stun::messageType(stun::Method::ChannelBind, stun::Class::Success), m.transactionId());
  replySuccess(b, client, key);
}

void Core::destroy(Allocation& a)
{
  if (a.closed)
    return;
  a.closed = true;
  // The port leaves the live set before the socket closes, because once closed the system may give
  // it to something else.
  ctx_.live.remove(a.socket->port());
  a.socket->close();
  // A port held for this allocation's partner goes with it: it is counted
  // nowhere else.
  if (a.reservation)
    ctx_.reservations.drop(*a.reservation);
  ctx_.quota.release(a.username);
  counters().allocations.sub();
  counters().allocationsBy[static_cast<std::size_t>(a.transport)].sub();
  // Copied because a.client lies inside the object that the erase frees.
  const Endpoint client = a.client;
  allocations_.erase(client); // frees `a`
}

void Core::tick(SteadyTime now)
{
  // destroy erases from allocations_, which would invalidate the iterator of a loop over it. The
  // pointers gathered here stay valid, as erasing one allocation does not move the others.
  std::vector<Allocation*> expired;
  for (auto& [client, a] : allocations_)
    if (a->expiry <= now)
      expired.push_back(a.get());
  for (Allocation* a : expired)
    destroy(*a);
  const auto cooldown = ctx_.options.channelCooldown;
  for (auto& [client, a] : allocations_)
    std::erase_if(a->channels, [now, cooldown](const Channel& c) { return c.expiry + cooldown <= now; });
}

void Core::closeAll()
{
  // Each destroy removes one entry, so the loop ends and begin is read afresh each time. The Core
  // destructor runs this too, so the Context and Io must outlive the Core.
  while (!allocations_.empty())
    destroy(*allocations_.begin()->second);
}

} // namespace hub::turn
