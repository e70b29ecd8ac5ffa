// The relay's protocol core under a script of operations from four clients
// (two over UDP sharing one core, two over TCP with a core per connection),
// with a small model beside it that only learns from what the core answers.
// The harness builds well-formed, signed requests (answering the nonce
// challenge as a client would), so the fuzzer spends its time on state, not
// on getting past authentication; a mutation op spoils the next request.
//
// After every step it aborts when:
//   - the quotas do not hold, or the quota count differs from the live
//     allocations;
//   - anything reaches a peer, or a peer's data reaches a client, without a
//     live permission the client was granted, or for a peer the policy denies;
//   - channel data reaches any peer but the one bound to the channel;
//   - an allocation outlives the lifetime it was granted once the clock has
//     moved past it, or vanishes while it still has time left;
//   - a response carrying MESSAGE-INTEGRITY does not verify with the true key
//     of the username, or a client with a bad or expired credential gets a
//     success.
//
// Input: a byte stream of ops, [op][args...]; op bits 0-3 choose the op,
// bits 4-5 the client. Reading past the end yields zeros.

#include "ice/ice.hpp"
#include "turn/core.hpp"
#include "turn/policy.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace hub::turn;
using std::chrono::seconds;

constexpr const char* fuzzRealm = "quillbrook";
constexpr const char* fuzzSecret = "relay-secret";
// Both clocks are simulated: the wall clock reads this value at the first step and moves only with
// Harness::now, so the expiries in creds() are offsets from it and a replayed input behaves the
// same at any date.
constexpr std::int64_t wallStart = 1'900'000'000;
constexpr std::size_t clientCount = 4;
// Four clients start on two usernames, two each. That fills the per-user quota without breaking
// it, so a third allocation under one username needs a client to switch credentials, while the
// fourth allocation overall already runs into the total of 3.
constexpr std::size_t quotaPerUser = 2;
constexpr std::size_t quotaTotal = 3;

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "turn_script invariant broken: %s\n", what);
  std::abort();
}

Endpoint ep(const char* a, std::uint16_t port)
{
  return {asio::ip::make_address(a), port};
}

// Peers: ordinary ones, and ones the policy must refuse.
const std::array<Endpoint, 8>& peers()
{
  // The array is a function static, so the reference that run() takes to one of its elements stays
  // valid for the whole step and beyond.
  static const std::array<Endpoint, 8> p{
      ep("198.51.100.20", 5000), ep("198.51.100.21", 6000),  ep("192.0.2.9", 7000),   ep("127.0.0.1", 80),
      ep("224.0.0.1", 9),        ep("::ffff:127.0.0.1", 22), ep("2001:db8::1", 3478), ep("0.0.0.0", 1)};
  return p;
}

// Credentials as the hub hands them out: "<expiry>:<wallet>" with a password
// derived from the relay's secret.
struct Cred
{
  std::string user;
  std::string secret;
  bool good(std::int64_t wallNow) const
  {
    // The second of the expiry itself still counts as good, as in the authenticator passed to ctx.
    // The two must agree, or learn() would report a correct success. The credential that ends at
    // wallStart + 120 is good 120 seconds in and bad at 121.
    return secret == fuzzSecret && std::stoll(user.substr(0, user.find(':'))) >= wallNow;
  }
};

const std::array<Cred, 4>& creds()
{
  // The first and last entries share a username and differ only in the secret. The relay therefore
  // looks up the same true key for both, and only the signature can tell them apart.
  static const std::array<Cred, 4> c{
      Cred{std::to_string(wallStart + 100000) + ":walletA", fuzzSecret},
      Cred{std::to_string(wallStart + 100000) + ":walletB", fuzzSecret},
      Cred{std::to_string(wallStart + 120) + ":walletA", fuzzSecret}, // expires soon
      Cred{std::to_string(wallStart + 100000) + ":walletA", "not-the-secret"}};
  return c;
}

// Keys are derived once: deriving them per request would cost more than
// the core's work on it.
struct Keys
{
  std::array<Key, 4> signing; // what each credential's holder signs with
  std::array<Key, 4> truth;   // what the relay's secret gives for that username
};

const Keys& keys()
{
  static const Keys k = [] {
    Keys out;
    for (std::size_t i = 0; i < creds().size(); ++i)
    {
      const Cred& c = creds()[i];
      // The password comes from the holder's own secret here and from the relay's secret on the
      // next line, so the two keys differ only for the credential with the wrong secret. Requests
      // are signed with the first and answers verified with the second.
      out.signing[i] = longTermKey(c.user, fuzzRealm, hub::ice::passwordFor(c.secret, c.user));
      out.truth[i] = longTermKey(c.user, fuzzRealm, hub::ice::passwordFor(fuzzSecret, c.user));
    }
    return out;
  }();
  return k;
}

// What the harness believes one client holds, built only from success answers in learn(). An empty
// optional in Harness::model means no allocation.
struct ModelAlloc
{
  SteadyTime expiry;
  std::string user;
  // Id of the request that created the allocation. request() reuses it to imitate a
  // retransmission, and learn() accepts a repeated Allocate success only under this id.
  stun::TransactionId tid{};
  // Keyed by address without the port, so one permission covers every port of that peer. The value
  // is the time at which it ends.
  std::map<asio::ip::address, SteadyTime> perms;
  std::map<std::uint16_t, std::pair<Endpoint, SteadyTime>> channels; // peer, expiry
};

struct Reader
{
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte()
  {
    if (n == 0)
      return 0;
    --n;
    return *p++;
  }
};

struct Harness;

struct FakeSocket final : RelayedSocket
{
  Harness& h;
  std::uint16_t port_;
  // Stays -1 until serve() ties the socket to a client, and sendTo() aborts on such a socket, so a
  // port that is merely reserved can't carry data.
  int owner = -1;
  FakeSocket(Harness& hh, std::uint16_t p) : h(hh), port_(p) {}
  std::uint16_t port() const noexcept override { return port_; }
  void sendTo(std::span<const std::uint8_t>, const Endpoint& peer, bool) noexcept override;
  void close() noexcept override {}
};

// Keeps only a reference to the harness, which is why it can be built from *this while the harness
// is still under construction.
struct FakeIo final : Io
{
  Harness& h;
  explicit FakeIo(Harness& hh) : h(hh) {}
  void toClient(std::span<const std::uint8_t> bytes, const Endpoint& client) noexcept override;
  std::shared_ptr<RelayedSocket> openRelayed(bool even, std::shared_ptr<RelayedSocket>* next) override;
  void serve(const std::shared_ptr<RelayedSocket>& s, Allocation& a) override;
};

// Owns the clock, the cores and the model, and plays all the clients. A request goes through
// request() and deliver() into a core, whose answers come back through FakeIo::toClient() and are
// then read by learn(). Member order matters: the clock fields precede ctx, whose options refer to
// them, and the cores come after ctx and io, so they are destroyed first.
struct Harness
{
  SteadyTime start = SteadyTime{} + std::chrono::hours(24);
  SteadyTime now = start;
  Context ctx;
  FakeIo io{*this};
  std::array<std::unique_ptr<Core>, 3> cores; // UDP, TCP client 2, TCP client 3
  std::array<Endpoint, clientCount> clients{ep("198.51.100.7", 40000), ep("198.51.100.7", 40001),
                                            ep("198.51.100.8", 50000), ep("198.51.100.9", 50000)};
  // Index into creds() for each client, changed by op 8. An allocation made under the earlier
  // credential stays in the model.
  std::array<std::size_t, clientCount> cred{0, 1, 0, 1};
  // Last nonce the core gave each client. While it is empty, request() sends unsigned, which is
  // how a client gets its first challenge.
  std::array<std::string, clientCount> nonce;
  std::array<std::optional<ModelAlloc>, clientCount> model;
  std::uint16_t nextPort = 49152;
  // Latest reservation token granted to any client. It is never cleared, so a later Allocate, from
  // the same client or another, may present one that is already used or out of date.
  std::optional<Token> token;
  // The step in progress.
  int acting = -1;
  // True only while a core handles a peer's datagram. toClient() then checks the peer's permission
  // instead of expecting an answer to a request.
  bool fromPeerStep = false;
  Endpoint stepPeer;
  // Channel number of the frame being sent, set only by op 5. run() clears it before each step,
  // otherwise a later Send indication would be held to the old channel's peer.
  std::optional<std::uint16_t> stepChannel;
  std::vector<std::vector<std::uint8_t>> replies;

  Harness()
      : ctx(
            {asio::ip::make_address("203.0.113.5"), asio::ip::make_address("0.0.0.0")}, fuzzRealm,
            [this](std::string_view user, std::string_view realm,
                   const asio::ip::address&) -> std::optional<Key> {
              // The hub's check: the expiry before ":" not yet passed.
              const auto colon = user.find(':');
              // Without a colon, find() gives npos and substr() takes the whole username, so a
              // name made only of digits is read as an expiry.
              const std::string head(user.substr(0, colon));
              // At most 18 digits are let through because a spoiled username can hold a longer
              // run, and std::stoll throws when the value exceeds the 64-bit range. Eighteen nines
              // still fit.
              if (head.empty() || head.size() > 18 ||
                  head.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
              if (std::stoll(head) < wallNow())
                return std::nullopt;
              for (std::size_t i = 0; i < creds().size(); ++i)
                if (realm == fuzzRealm && user == creds()[i].user)
                  return keys().truth[i];
              // Reached when a mutation has changed the username but left a readable, unexpired
              // number in front. The key is then derived on the spot rather than taken from the
              // table.
              return longTermKey(user, realm, hub::ice::passwordFor(fuzzSecret, user));
            },
            options())
  {
    for (auto& c : cores)
      c = std::make_unique<Core>(ctx, io);
  }

  Options options()
  {
    Options o;
    o.perUserQuota = quotaPerUser;
    o.totalQuota = quotaTotal;
    // The lambda reads now at each call, so the core's wall clock follows op 7. It must stay in
    // step with wallNow(), which the authenticator and the model use.
    o.clock = [this] {
      return std::chrono::system_clock::time_point(seconds(wallStart)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(now - start);
    };
    return o;
  }

  std::int64_t wallNow() const
  {
    return wallStart + std::chrono::duration_cast<seconds>(now - start).count();
  }
  // Clients 0 and 1 share core 0, client 2 has core 1 and client 3 has core 2.
  Core& coreOf(std::size_t c) { return *cores[c < 2 ? 0 : c - 1]; }
  Transport transportOf(std::size_t c) const { return c < 2 ? Transport::Udp : Transport::Tcp; }
  int clientAt(const Endpoint& e) const
  {
    for (std::size_t i = 0; i < clientCount; ++i)
      if (clients[i] == e)
        return static_cast<int>(i);
    return -1;
  }
  // A permission that ends exactly now no longer counts, the same boundary tick() applies to
  // allocations. An unknown client (-1) or one without an allocation has no permissions.
  bool permittedNow(int c, const asio::ip::address& a) const
  {
    if (c < 0 || !model[static_cast<std::size_t>(c)])
      return false;
    const auto& perms = model[static_cast<std::size_t>(c)]->perms;
    auto it = perms.find(a);
    return it != perms.end() && it->second > now;
  }

  // Runs after every step, once learn() and tick() have brought the model up to date. The
  // comparison goes both ways: what was granted must still exist, and what exists must have been
  // granted.
  void checkInvariants()
  {
    std::size_t total = 0;
    std::map<std::string, std::size_t> perUser;
    for (std::size_t c = 0; c < clientCount; ++c)
    {
      const Allocation* a = coreOf(c).find(clients[c]);
      if (a != nullptr)
        ++perUser[a->username];
      // An allocation within its last second may already be gone, so only one with more than a
      // second left counts as vanished.
      if (model[c] && a == nullptr && model[c]->expiry > now + seconds(1))
        fail("an allocation vanished with lifetime left");
      if (!model[c] && a != nullptr)
        fail("an allocation exists that was never granted");
    }
    // The quota lives in ctx, which the three cores share, so their allocations are summed before
    // the comparison.
    for (const auto& c : cores)
      total += c->allocations();
    if (total > quotaTotal || total != ctx.quota.used())
      fail("total quota broken or miscounted");
    for (const auto& [u, n] : perUser)
      if (n > quotaPerUser)
        fail("per-user quota broken");
  }

  void tick()
  {
    // The cores must drop expired allocations before the model is examined. In the other order,
    // find() would still return them and the check below would abort for nothing.
    for (auto& c : cores)
      c->tick(now);
    for (std::size_t c = 0; c < clientCount; ++c)
    {
      if (model[c] && model[c]->expiry <= now)
      {
        if (coreOf(c).find(clients[c]) != nullptr)
          fail("an allocation outlived its lifetime");
        model[c].reset();
      }
    }
  }

  // Applies one answer to the model. The request passed in is parsed from the bytes actually sent,
  // after any mutation, so peers and channel numbers are recorded as the core saw them, not as the
  // script meant them.
  void learn(std::size_t c, const stun::Message& req, const stun::Message& r)
  {
    if (r.transactionId() != req.transactionId())
      fail("an answer with another transaction id");
    const Cred& cr = creds()[cred[c]];
    if (r.hasIntegrity() && !r.verifyIntegrity(keys().truth[cred[c]]))
      fail("a response's integrity does not verify with the username's key");
    // Taken from errors as well as successes, since the challenge that carries the first nonce is
    // itself an error answer.
    if (const auto n = r.text(stun::attr::Nonce))
      nonce[c] = std::string(*n);
    if (r.cls() != stun::Class::Success)
      return;
    if (req.method() == stun::Method::Binding)
      return;
    if (!cr.good(wallNow()))
      fail("success for a bad or expired credential");
    if (!r.hasIntegrity())
      fail("success without integrity");
    switch (req.method())
    {
    case stun::Method::Allocate: {
      const auto life = r.u32(stun::attr::Lifetime);
      if (!life || !r.xorAddress(stun::attr::XorRelayedAddress))
        fail("allocate success lacks lifetime or relayed address");
      // A success while an allocation already exists is accepted only as the repeated answer to
      // the same request by the same user. The expiry is left alone, so a retransmission doesn't
      // extend the lifetime in the model.
      if (!model[c])
        model[c] = ModelAlloc{now + seconds(*life), cr.user, req.transactionId(), {}, {}};
      else if (model[c]->tid != req.transactionId() || model[c]->user != cr.user)
        fail("second allocation for one client");
      if (const auto* t = r.find(stun::attr::ReservationToken); t != nullptr && t->length == 8)
      {
        Token tk;
        std::copy_n(r.value(*t).begin(), 8, tk.begin());
        token = tk;
      }
      break;
    }
    case stun::Method::Refresh: {
      if (!model[c])
        fail("refresh success without an allocation");
      // An answer without a lifetime is treated as 0, so the allocation must then be gone from the
      // core.
      const auto life = r.u32(stun::attr::Lifetime).value_or(0);
      if (life == 0)
      {
        if (coreOf(c).find(clients[c]) != nullptr)
          fail("refresh to 0 left the allocation");
        model[c].reset();
      }
      else
        model[c]->expiry = now + seconds(life);
      break;
    }
    case stun::Method::CreatePermission:
      if (!model[c])
        fail("permission without an allocation");
      // Success covers the whole request, so each peer address in it gets a permission, with a
      // fresh expiry if it had one.
      for (const auto& at : req.attributes())
        if (at.type == stun::attr::XorPeerAddress)
          model[c]->perms[req.xorAddress(at)->address()] = now + ctx.options.permissionLifetime;
      break;
    case stun::Method::ChannelBind: {
      if (!model[c])
        fail("channel without an allocation");
      const auto peer = *req.xorAddress(stun::attr::XorPeerAddress);
      // The attribute carries the number in its upper 16 bits: 0x40010000 gives channel 0x4001.
      const auto num = static_cast<std::uint16_t>(*req.u32(stun::attr::ChannelNumber) >> 16);
      // A number and its peer stay paired until the binding has cooled down.
      const auto cooldown = ctx.options.channelCooldown;
      // The two comparisons differ when just one half of an old pair is reused. If 0x4000 is bound
      // to peer A, then 0x4001 for A, or 0x4000 for B, aborts while the binding or its cooldown
      // lasts. The same pair again is a refresh, and a pair with both halves new is unrelated.
      for (const auto& [n, bound] : model[c]->channels)
        if (bound.second + cooldown > now && (n == num) != (bound.first == peer))
          fail("a channel number or peer rebound while the old binding holds it");
      // Removes the number this peer had before, so a peer appears under one channel only. An old
      // peer of the new number is overwritten by the next line.
      std::erase_if(model[c]->channels, [&](const auto& kv) { return kv.second.first == peer; });
      model[c]->channels[num] = {peer, now + ctx.options.channelLifetime};
      // A channel binding also grants or renews the permission for the peer's address.
      model[c]->perms[peer.address()] = now + ctx.options.permissionLifetime;
      break;
    }
    default:
      break;
    }
  }

  // Sends a request from client c; answers a challenge once, as a client would.
  void request(std::size_t c, stun::Method method, const std::function<void(stun::Builder&)>& attrs,
               std::optional<std::pair<std::size_t, std::uint8_t>> mutate, bool retransmit)
  {
    stun::TransactionId tid{};
    for (int attempt = 0; attempt < 2; ++attempt)
    {
      // With an allocation in place, the retransmission keeps its original id. Otherwise each
      // attempt gets an id of its own from seq, without which learn() could take a second
      // allocation for a repeated answer.
      if (retransmit && model[c])
        tid = model[c]->tid;
      else
      {
        tid[0] = static_cast<std::uint8_t>(c);
        tid[1] = static_cast<std::uint8_t>(attempt);
        const auto n = ++seq;
        std::memcpy(tid.data() + 4, &n, sizeof n);
      }
      std::array<std::uint8_t, 1024> buf;
      stun::Builder b(buf, stun::messageType(method, stun::Class::Request), tid);
      attrs(b);
      const Cred& cr = creds()[cred[c]];
      // The first attempt without a nonce goes out unsigned. deliver() stores the nonce from the
      // challenge, and the second attempt is signed with it. Integrity is added last because it
      // covers the attributes before it.
      if (!nonce[c].empty())
      {
        b.addText(stun::attr::Username, cr.user);
        b.addText(stun::attr::Realm, fuzzRealm);
        b.addText(stun::attr::Nonce, nonce[c]);
        b.addIntegrity(keys().signing[cred[c]]);
      }
      if (!b.ok())
        return;
      std::vector<std::uint8_t> bytes(b.bytes().begin(), b.bytes().end());
      // The position wraps to the message length, so byte 250 of a 100-byte message means index
      // 50. A mask of 0 becomes 1, since XOR with 0 would leave the message unspoiled.
      if (mutate && !bytes.empty())
        bytes[mutate->first % bytes.size()] ^= mutate->second == 0 ? std::uint8_t{1} : mutate->second;
      const bool challenged = deliver(c, bytes);
      // A spoiled request is sent once only. Retrying would rebuild it from the attributes and
      // spoil the new copy too.
      if (!challenged || mutate)
        return;
    }
  }

  std::uint64_t seq = 0;

  // True when the answer was a 401 or 438 that the client can answer.
  bool deliver(std::size_t c, const std::vector<std::uint8_t>& bytes)
  {
    replies.clear();
    // Set only while the core handles this client's bytes. sendTo() and toClient() compare against
    // it, so traffic caused for any other client aborts.
    acting = static_cast<int>(c);
    coreOf(c).handle(bytes, clients[c], transportOf(c), now);
    acting = -1;
    const auto req = stun::Message::parse(bytes);
    bool challenged = false;
    // Answers are collected first and learned after handle() returns, so data sent during the call
    // is judged by permissions granted in earlier steps. If the sent bytes don't parse as a
    // message, nothing is learned from the answers.
    for (const auto& r : replies)
    {
      const auto m = stun::Message::parse(r);
      if (!m || !req)
        continue;
      learn(c, *req, *m);
      const auto code = m->errorCode();
      challenged = challenged || (code && (*code == 401 || *code == 438));
    }
    return challenged;
  }

  void run(const std::uint8_t* data, std::size_t size);
  void requestOp(std::uint8_t op, std::size_t c, const Endpoint& peer, Reader& in,
                 std::optional<std::pair<std::size_t, std::uint8_t>>& mutate);
  void dataOp(std::uint8_t op, std::size_t c, const Endpoint& peer, Reader& in);
};

void FakeSocket::sendTo(std::span<const std::uint8_t>, const Endpoint& peer, bool) noexcept
{
  // Data may leave a relayed socket only while its owner's own bytes are being handled. Outside
  // deliver(), acting is -1, so a send during a clock tick or a peer's datagram aborts as well.
  if (owner < 0 || owner != h.acting)
    fail("a relayed socket sent outside its client's step");
  if (!h.permittedNow(owner, peer.address()))
    fail("relayed to a peer without a live permission");
  if (!h.ctx.peers.permits(peer.address(), peer.port(), [](std::uint16_t) { return false; }))
    fail("relayed to a denied peer");
  if (h.stepChannel)
  {
    // The model entry exists here, because permittedNow() above returns false without one. The
    // whole endpoint is compared, port included, unlike the permission, which looks at the address
    // alone.
    const auto& ch = h.model[static_cast<std::size_t>(owner)]->channels;
    auto it = ch.find(*h.stepChannel);
    if (it == ch.end() || it->second.first != peer || it->second.second <= h.now)
      fail("channel data went to a peer other than the channel's");
  }
}

void FakeIo::toClient(std::span<const std::uint8_t> bytes, const Endpoint& client) noexcept
{
  const int c = h.clientAt(client);
  if (c < 0)
    fail("an answer to an unknown endpoint");
  // Checked before the peer branch, so relayed peer data on TCP must be padded to a multiple of 4
  // as well as answers.
  if (h.transportOf(static_cast<std::size_t>(c)) == Transport::Tcp && bytes.size() % 4 != 0)
    fail("an unpadded frame on a stream");
  if (h.fromPeerStep)
  {
    if (!h.permittedNow(c, h.stepPeer.address()))
      fail("a peer's data reached a client without a live permission");
    // Peer data is not stored as a reply, so learn() never takes it for an answer.
    return;
  }
  if (c != h.acting)
    fail("an answer went to a client that did not ask");
  h.replies.emplace_back(bytes.begin(), bytes.end());
}

std::shared_ptr<RelayedSocket> FakeIo::openRelayed(bool even, std::shared_ptr<RelayedSocket>* next)
{
  // An even request skips an odd port, and the optional second socket takes the port after the
  // first. From 49153, the pair is 49154 and 49155, and the next call starts at 49156.
  if (even && h.nextPort % 2 != 0)
    ++h.nextPort;
  auto s = std::make_shared<FakeSocket>(h, h.nextPort++);
  if (next != nullptr)
    *next = std::make_shared<FakeSocket>(h, h.nextPort++);
  return s;
}

void FakeIo::serve(const std::shared_ptr<RelayedSocket>& s, Allocation& a)
{
  // The cast holds because openRelayed() is the harness's only source of relayed sockets and
  // creates nothing but FakeSocket.
  static_cast<FakeSocket&>(*s).owner = h.clientAt(a.client);
}

// Cases 0-3: the signed requests.
void Harness::requestOp(std::uint8_t op, std::size_t c, const Endpoint& peer, Reader& in,
                        std::optional<std::pair<std::size_t, std::uint8_t>>& mutate)
{
  switch (op & 0x0F)
  {
  case 0: { // allocate
    // Each bit of f adds one option or changes one. For example, f = 0x0B with life = 10 asks for
    // an even port with the next one reserved and a lifetime of 600 seconds.
    const std::uint8_t f = in.byte();
    const std::uint8_t life = in.byte();
    // Copied first because learn() may replace the token between the two attempts, and both should
    // present the same one.
    const auto tk = token;
    request(
        c, stun::Method::Allocate,
        [&](stun::Builder& b) {
          b.addU32(stun::attr::RequestedTransport, (f & 0x40) != 0 ? 6u << 24 : 17u << 24);
          if ((f & 1) != 0)
          {
            const std::uint8_t r = (f & 2) != 0 ? 0x80 : 0;
            b.add(stun::attr::EvenPort, std::span<const std::uint8_t>(&r, 1));
          }
          if ((f & 4) != 0)
            b.add(stun::attr::DontFragment, {});
          if ((f & 8) != 0)
            b.addU32(stun::attr::Lifetime, std::uint32_t{life} * 60);
          if ((f & 0x20) != 0 && tk)
            b.add(stun::attr::ReservationToken, *tk);
        },
        std::exchange(mutate, std::nullopt), (f & 0x10) != 0);
    break;
  }
  case 1: { // refresh
    // In minutes. 0 asks for the allocation to end, and 0xFF leaves the attribute out so that the
    // core picks the lifetime.
    const std::uint8_t life = in.byte();
    request(
        c, stun::Method::Refresh,
        [&](stun::Builder& b) {
          if (life != 0xFF)
            b.addU32(stun::attr::Lifetime, std::uint32_t{life} * 60);
        },
        std::exchange(mutate, std::nullopt), false);
    break;
  }
  case 2: { // create permission, one or two peers
    // The top bit adds a second peer taken from the table: 0x83 is 131, and 131 % 8 is 3, the
    // loopback address. One request can thus mix an ordinary peer with a refused one.
    const std::uint8_t second = in.byte();
    request(
        c, stun::Method::CreatePermission,
        [&](stun::Builder& b) {
          b.addXorAddress(stun::attr::XorPeerAddress, peer);
          if ((second & 0x80) != 0)
            b.addXorAddress(stun::attr::XorPeerAddress, peers()[second % peers().size()]);
        },
        std::exchange(mutate, std::nullopt), false);
    break;
  }
  case 3: { // channel bind
    const std::uint8_t n = in.byte();
    // With the top bit set, the numbers run from 0x3FF8 to 0x4007, across the lower limit of the
    // channel range: 0x85 gives 0x3FFD and 0x88 gives 0x4000. Otherwise they are the eight that op
    // 5 sends on.
    const std::uint16_t number = (n & 0x80) != 0 ? static_cast<std::uint16_t>(0x3FF8 + (n & 0x0F))
                                                 : static_cast<std::uint16_t>(stun::minChannel + (n & 7));
    request(
        c, stun::Method::ChannelBind,
        [&](stun::Builder& b) {
          b.addU32(stun::attr::ChannelNumber, std::uint32_t{number} << 16);
          b.addXorAddress(stun::attr::XorPeerAddress, peer);
        },
        std::exchange(mutate, std::nullopt), false);
    break;
  }
  default:
    break;
  }
}

// Cases 4-6: what flows once permissions and channels exist.
void Harness::dataOp(std::uint8_t op, std::size_t c, const Endpoint& peer, Reader& in)
{
  // The payload starts after the prefix, which leaves the core that much writable room in front of
  // it. A peer datagram has at most 199 bytes, so it fits in the 256 behind.
  std::vector<std::uint8_t> peerBuf(stun::maxDataIndicationPrefix + 256 + 4);
  switch (op & 0x0F)
  {
  case 4: { // send indication
    // One byte sets both size and flag: 0x8A is 138, which gives 138 % 64 = 10 payload bytes and
    // DontFragment.
    const std::uint8_t len = in.byte();
    std::array<std::uint8_t, 64> payload{};
    std::array<std::uint8_t, 256> buf;
    stun::TransactionId tid{};
    tid[0] = len;
    stun::Builder b(buf, stun::messageType(stun::Method::Send, stun::Class::Indication), tid);
    b.addXorAddress(stun::attr::XorPeerAddress, peer);
    b.add(stun::attr::Data, std::span<const std::uint8_t>(payload.data(), len % payload.size()));
    if ((len & 0x80) != 0)
      b.add(stun::attr::DontFragment, {});
    deliver(c, {b.bytes().begin(), b.bytes().end()});
    break;
  }
  case 5: { // channel data
    // The low three bits choose the channel and the next four the length: 0x2A means 5 bytes on
    // minChannel + 2.
    const std::uint8_t n = in.byte();
    const std::uint16_t number = static_cast<std::uint16_t>(stun::minChannel + (n & 7));
    const std::size_t len = (n >> 3) & 0x0F;
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                                    0, static_cast<std::uint8_t>(len)};
    frame.resize(4 + len, 0xAB);
    // On a stream the frame is padded to a multiple of 4 while its length field keeps the real
    // size: 5 bytes of data make a 9-byte frame, sent as 12.
    if (transportOf(c) == Transport::Tcp)
      while (frame.size() % 4 != 0)
        frame.push_back(0);
    // Must be set before deliver(), since sendTo() reads it while the core handles the frame.
    stepChannel = number;
    deliver(c, frame);
    break;
  }
  case 6: { // a peer sends to the client's relayed address
    // The length is read even when the client has no allocation, so the bytes that follow keep
    // their meaning whatever the state.
    const std::size_t len = in.byte() % 200;
    if (Allocation* a = coreOf(c).find(clients[c]))
    {
      fromPeerStep = true;
      stepPeer = peer;
      coreOf(c).fromPeer(*a, peer, peerBuf.data() + stun::maxDataIndicationPrefix, len, now);
      fromPeerStep = false;
    }
    break;
  }
  default:
    break;
  }
}

void Harness::run(const std::uint8_t* data, std::size_t size)
{
  Reader in{data, size};
  // Lives across steps: a mutation set by op 9 waits for the next request of ops 0 to 3, from
  // whichever client, and a second op 9 before that replaces it.
  std::optional<std::pair<std::size_t, std::uint8_t>> mutate;
  for (int step = 0; in.n > 0 && step < 96; ++step)
  {
    const std::uint8_t op = in.byte();
    const std::size_t c = (op >> 4) & 3;
    // Read for every op, including those that ignore the peer, so each op starts with the same two
    // bytes.
    const Endpoint& peer = peers()[in.byte() % peers().size()];
    stepChannel.reset();
    switch (op & 0x0F)
    {
    case 0:
    case 1:
    case 2:
    case 3:
      requestOp(op, c, peer, in, mutate);
      break;
    case 4:
    case 5:
    case 6:
      dataOp(op, c, peer, in);
      break;
    case 7: { // the clock moves
      const std::uint8_t s = in.byte();
      // Fine steps of 0 to 127 seconds with the top bit set, otherwise steps of 30 seconds: 0x85
      // moves 5 seconds and 0x14 moves 600. Time never goes back.
      now += (s & 0x80) != 0 ? seconds(s & 0x7F) : seconds(std::int64_t{s} * 30);
      tick();
      break;
    }
    case 8: // the client switches credentials
      cred[c] = in.byte() % creds().size();
      // Bit 6 lies outside the client bits. When it is set, the client starts again from a
      // challenge; otherwise it uses its old nonce with the new username.
      if ((op & 0x40) != 0)
        nonce[c].clear();
      break;
    case 9: { // spoil the next request
      const std::uint8_t at = in.byte();
      mutate = std::pair<std::size_t, std::uint8_t>{at, in.byte()};
      break;
    }
    case 10: // the TCP connection ends
      // Only a TCP client has a core to itself. Closing core 0 would also end the other UDP
      // client's allocation while the model still held it.
      if (c >= 2)
      {
        coreOf(c).closeAll();
        model[c].reset();
      }
      break;
    default: { // binding request, unsigned
      std::array<std::uint8_t, 64> buf;
      stun::TransactionId tid{};
      // The all-zero id is enough here, since learn() only checks that the answer repeats it and
      // stops at Binding before any credential check.
      stun::Builder b(buf, stun::messageType(stun::Method::Binding, stun::Class::Request), tid);
      b.addFingerprint();
      deliver(c, {b.bytes().begin(), b.bytes().end()});
      break;
    }
    }
    checkInvariants();
  }
  // The model is not cleared here, so checkInvariants() must not run after this. What is left to
  // check is the shared accounting, which has to return to zero once every core has closed.
  for (auto& core : cores)
    core->closeAll();
  if (ctx.quota.used() != 0 || ctx.reservations.size() != 0)
    fail("quota or reservations left after every allocation ended");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // Each input gets a new harness, so an outcome depends on its bytes alone. Only the constant
  // tables of peers, credentials and keys outlive it.
  Harness h;
  h.run(data, size);
  return 0;
}
