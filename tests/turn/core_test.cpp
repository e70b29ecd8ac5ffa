// The protocol core driven without sockets: requests go in as bytes with a
// time, and the test reads what the core would have sent, and where.

#include "turn/core.hpp"

#include "turn_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace turntest;
using namespace std::chrono_literals;
using hub::turn::Allocation;
using hub::turn::Context;
using hub::turn::Core;
using hub::turn::Options;
using hub::turn::RelayedSocket;
using hub::turn::SteadyTime;
using hub::turn::Transport;
using M = stun::Method;
using Endpoint = udp::endpoint;

Endpoint ep(const char* addr, std::uint16_t port)
{
  return {boost::asio::ip::make_address(addr), port};
}

// A relayed socket without a network: what the core sends through it, and whether the core closed
// it, stays readable to the test.
struct FakeSocket final : RelayedSocket
{
  struct Sent
  {
    Bytes payload;
    Endpoint peer;
    bool df;
  };
  std::uint16_t port_;
  std::vector<Sent> sent;
  bool closed = false;
  // Set by FakeIo::serve and not cleared on close, so follow it only while the allocation lives.
  // Null marks a socket that was never put to serve one.
  Allocation* servedFor = nullptr;

  explicit FakeSocket(std::uint16_t p) : port_(p) {}
  std::uint16_t port() const noexcept override { return port_; }
  void sendTo(std::span<const std::uint8_t> payload, const Endpoint& peer, bool df) noexcept override
  {
    sent.push_back({{payload.begin(), payload.end()}, peer, df});
  }
  void close() noexcept override { closed = true; }
};

// The core's outside world, kept in memory. It records frames by client address, hands out ports
// from a counter, and holds a shared pointer to each socket it made, so a test can look at one
// after the core has dropped it.
struct FakeIo final : hub::turn::Io
{
  std::vector<std::pair<Bytes, Endpoint>> toClients;
  std::vector<std::shared_ptr<FakeSocket>> opened;
  // Odd at the start, so a first request for an even port has to skip one and gets 50002.
  std::uint16_t nextPort = 50001;
  bool exhausted = false;
  bool noPortAbove = false; // the port above an even one is taken

  void toClient(std::span<const std::uint8_t> bytes, const Endpoint& client) noexcept override
  {
    toClients.emplace_back(Bytes(bytes.begin(), bytes.end()), client);
  }
  // With `next` given, the following port is opened too, so an even 50002 brings 50003 along.
  // Under noPortAbove the first socket is still returned and *next stays as it was: the caller has
  // to notice and give the first one back.
  std::shared_ptr<RelayedSocket> openRelayed(bool even, std::shared_ptr<RelayedSocket>* next) override
  {
    if (exhausted)
      return nullptr;
    if (even && nextPort % 2 != 0)
      ++nextPort;
    auto s = std::make_shared<FakeSocket>(nextPort++);
    opened.push_back(s);
    if (next != nullptr && !noPortAbove)
    {
      auto n = std::make_shared<FakeSocket>(nextPort++);
      opened.push_back(n);
      *next = n;
    }
    return s;
  }
  void serve(const std::shared_ptr<RelayedSocket>& s, Allocation& a) override
  {
    // The cast holds because the tests put only FakeSockets in the core's hands, through
    // openRelayed or straight into the reservations.
    static_cast<FakeSocket&>(*s).servedFor = &a;
  }
  // Null when this object opened no such port. The pointer stays good for the harness's life,
  // since `opened` never lets go.
  FakeSocket* socketOn(std::uint16_t port)
  {
    for (auto& s : opened)
      if (s->port_ == port)
        return s.get();
    return nullptr;
  }
};

// One relay core with a clock the test moves.
struct Harness
{
  // ctx and io must stay ahead of core, which is built from them: members are constructed in the
  // order they are declared.
  Context ctx;
  FakeIo io;
  Core core{ctx, io};
  SteadyTime now = SteadyTime{} + 24h;

  explicit Harness(Options opt = {}, const char* publicIp = "203.0.113.5")
      : ctx({boost::asio::ip::make_address(publicIp), boost::asio::ip::make_address("0.0.0.0")}, testRealm,
            testAuth, std::move(opt))
  {}

  /// Feeds `bytes` from `from`; the last thing sent back to `from`, or empty.
  Bytes feed(const Bytes& bytes, const Endpoint& from, Transport t = Transport::Udp)
  {
    // Only frames added by this call are searched, newest first, so an older answer or a frame to
    // another client is not taken for the reply.
    const std::size_t before = io.toClients.size();
    core.handle(bytes, from, t, now);
    for (std::size_t i = io.toClients.size(); i > before; --i)
      if (io.toClients[i - 1].second == from)
        return io.toClients[i - 1].first;
    return {};
  }

  // Signs with the shared test password unless `creds` is false, when `attrs` may write
  // credentials of its own. Each call takes a new transaction id: feeding the same bytes twice is
  // a retransmission, building twice makes two requests.
  Bytes build(M method, const Attrs& attrs, const std::string& user = "user1", bool creds = true,
              stun::Class cls = stun::Class::Request)
  {
    std::array<std::uint8_t, 2048> buf;
    stun::Builder b(buf, stun::messageType(method, cls), randomTid());
    if (attrs)
      attrs(b);
    if (creds)
    {
      b.addText(stun::attr::Username, user);
      b.addText(stun::attr::Realm, testRealm);
      b.addText(stun::attr::Nonce, ctx.nonces.issue());
      // Integrity goes last because it covers the attributes written before it.
      b.addIntegrity(hub::turn::longTermKey(user, testRealm, testPassword));
    }
    return {b.bytes().begin(), b.bytes().end()};
  }

  // Signed and sent as UDP; a test that needs another transport or no credentials calls build and
  // feed itself.
  Bytes request(const Endpoint& from, M method, const Attrs& attrs = {}, const std::string& user = "user1")
  {
    return feed(build(method, attrs, user), from);
  }

  /// Allocates for `from`; the relayed port, 0 on failure.
  std::uint16_t allocate(const Endpoint& from, const Attrs& more = {}, const std::string& user = "user1")
  {
    Reply r(request(
        from, M::Allocate,
        [&](stun::Builder& b) {
          TurnClient::udpTransport(b);
          if (more)
            more(b);
        },
        user));
    if (!r || r->cls() != stun::Class::Success)
      return 0;
    return r->xorAddress(stun::attr::XorRelayedAddress)->port();
  }
};

Attrs peerAttr(const Endpoint& peer)
{
  // Captured by value: the argument is often a temporary that is gone when the builder calls this.
  return [peer](stun::Builder& b) { b.addXorAddress(stun::attr::XorPeerAddress, peer); };
}

Attrs channelAttrs(std::uint16_t channel, const Endpoint& peer)
{
  return [channel, peer](stun::Builder& b) {
    // The number fills the upper 16 bits and the lower 16 stay zero, so 0x4000 goes out as
    // 0x40000000.
    b.addU32(stun::attr::ChannelNumber, std::uint32_t{channel} << 16);
    b.addXorAddress(stun::attr::XorPeerAddress, peer);
  };
}

Attrs lifetime(std::uint32_t s)
{
  return [s](stun::Builder& b) { b.addU32(stun::attr::Lifetime, s); };
}

const Endpoint clientAddr = ep("198.51.100.7", 40000);
const Endpoint peerAddr = ep("198.51.100.20", 5000);

// Takes the credential checks one by one: no integrity, one attribute left out, a bad nonce, a
// refused user, then the wrong user on a live allocation. The last request must succeed, which
// shows the refusals left that allocation usable.
TEST(CoreAuth, AnswersAsTheTableSays)
{
  Harness h;
  // `skip` is the attribute type to leave out. None of the three has type 0, so passing 0 writes
  // them all, as the stale nonce case needs.
  const auto signedWithout = [](std::uint16_t skip, std::string nonce) {
    return [skip, nonce](stun::Builder& b) {
      TurnClient::udpTransport(b);
      if (skip != stun::attr::Username)
        b.addText(stun::attr::Username, "user1");
      if (skip != stun::attr::Realm)
        b.addText(stun::attr::Realm, testRealm);
      if (skip != stun::attr::Nonce)
        b.addText(stun::attr::Nonce, nonce);
      b.addIntegrity(hub::turn::longTermKey("user1", testRealm, testPassword));
    };
  };
  {
    Reply first(h.feed(h.build(M::Allocate, TurnClient::udpTransport, "user1", false), clientAddr));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->errorCode(), 401);
    EXPECT_EQ(first->text(stun::attr::Realm), testRealm);
    // A client signs its next try with this nonce, so it has to be one the context accepts.
    EXPECT_TRUE(h.ctx.nonces.valid(first->text(stun::attr::Nonce).value_or("")));
    EXPECT_FALSE(first->hasIntegrity());
  }
  for (auto skip : {stun::attr::Username, stun::attr::Realm, stun::attr::Nonce})
    EXPECT_EQ(errorOf(h.feed(h.build(M::Allocate, signedWithout(skip, h.ctx.nonces.issue()), "", false),
                             clientAddr)),
              400)
        << skip;
  Reply stale(
      h.feed(h.build(M::Allocate, signedWithout(0, "0000000000000000000000000000000000000000"), "", false),
             clientAddr));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->errorCode(), 438);
  EXPECT_TRUE(stale->text(stun::attr::Nonce));
  EXPECT_EQ(errorOf(h.request(clientAddr, M::Allocate, TurnClient::udpTransport, "nobody")), 400);

  ASSERT_NE(h.allocate(clientAddr), 0);
  // Only the credentials that made an allocation may use it.
  EXPECT_EQ(errorOf(h.request(clientAddr, M::CreatePermission, peerAttr(peerAddr), "user2")), 441);
  EXPECT_EQ(errorOf(h.feed(h.build(M::Refresh, {}, "user1", false), clientAddr)), 401);
  EXPECT_EQ(errorOf(h.request(clientAddr, M::CreatePermission, peerAttr(peerAddr))), std::nullopt);
}

// Sends one Allocate for each row and compares the error, then checks retransmission. The rows
// share one harness, so a place in the quota kept by a refused row would show in the count after
// the loop.
TEST(CoreAllocate, RequestVariants)
{
  const std::uint8_t evenR0[] = {0x00};
  const std::uint8_t v4[] = {1, 0, 0, 0}, v6[] = {2, 0, 0, 0};
  const std::uint8_t token[8] = {};
  struct Case
  {
    const char* name;
    Attrs attrs; // RequestedTransport UDP is added unless `bare`
    std::optional<int> error;
    bool bare = false;
  };
  const Case cases[] = {
      {"no transport", [](stun::Builder&) {}, 400, true},
      {"tcp transport", [](stun::Builder& b) { b.addU32(stun::attr::RequestedTransport, 6u << 24); }, 442,
       true},
      {"ipv6 family", [&](stun::Builder& b) { b.add(stun::attr::RequestedAddressFamily, v6); }, 440},
      {"ipv4 family", [&](stun::Builder& b) { b.add(stun::attr::RequestedAddressFamily, v4); }, std::nullopt},
      {"even port", [&](stun::Builder& b) { b.add(stun::attr::EvenPort, evenR0); }, std::nullopt},
      {"unknown reservation token", [&](stun::Builder& b) { b.add(stun::attr::ReservationToken, token); },
       508},
      {"token with even port",
       [&](stun::Builder& b) {
         b.add(stun::attr::ReservationToken, token);
         b.add(stun::attr::EvenPort, evenR0);
       },
       400},
      {"unknown required", [](stun::Builder& b) { b.addU32(0x7777, 1); }, 420},
      {"unknown optional", [](stun::Builder& b) { b.addU32(0xC0DE, 1); }, std::nullopt},
  };
  Harness h;
  std::uint16_t clientPort = 1000;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new client address for each row, since a second Allocate from one that holds an allocation
    // gives 437.
    const Endpoint from = ep("198.51.100.7", ++clientPort);
    Reply r(h.request(from, M::Allocate, [&](stun::Builder& b) {
      if (!c.bare)
        TurnClient::udpTransport(b);
      c.attrs(b);
    }));
    ASSERT_TRUE(r);
    EXPECT_EQ(errorOf(r.bytes), c.error);
    EXPECT_TRUE(r->verifyIntegrity(hub::turn::longTermKey("user1", testRealm, testPassword)));
    // Types below 0x8000 must be understood, so 0x7777 is refused and named in the answer; 0xC0DE
    // lies above and is ignored.
    if (c.error == 420)
    {
      const auto* ua = r->find(stun::attr::UnknownAttributes);
      ASSERT_NE(ua, nullptr);
      EXPECT_EQ(Bytes(r->value(*ua).begin(), r->value(*ua).end()), (Bytes{0x77, 0x77}));
    }
    if (std::string_view(c.name) == "even port")
    {
      EXPECT_EQ(r->xorAddress(stun::attr::XorRelayedAddress)->port() % 2, 0);
    }
  }
  // Three of the nine rows succeed: IPv4 family, even port and unknown optional. The six refused
  // ones hold no place.
  EXPECT_EQ(h.ctx.quota.used(), 3u);

  // The same transaction again is answered again; a new Allocate is a mismatch.
  const Endpoint from = ep("198.51.100.8", 1);
  // Built once and fed twice, so both carry one transaction id, and the repeat must give the same
  // relayed address.
  const Bytes allocate = h.build(M::Allocate, TurnClient::udpTransport);
  Reply first(h.feed(allocate, from));
  Reply again(h.feed(allocate, from));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->xorAddress(stun::attr::XorRelayedAddress),
            first->xorAddress(stun::attr::XorRelayedAddress));
  EXPECT_EQ(errorOf(h.request(from, M::Allocate, TurnClient::udpTransport)), 437);
}

TEST(CoreAllocate, ReservationWorksOnceAndEndsWithItsAllocation)
{
  Harness h;
  // The top bit is R, which asks for the next higher port to be reserved and a token returned for
  // it.
  const std::uint8_t evenR1[] = {0x80};
  const auto reserve = [&](const Endpoint& from) {
    Reply r(h.request(from, M::Allocate, [&](stun::Builder& b) {
      TurnClient::udpTransport(b);
      b.add(stun::attr::EvenPort, evenR1);
    }));
    EXPECT_TRUE(r && r->cls() == stun::Class::Success);
    const auto* tok = r->find(stun::attr::ReservationToken);
    EXPECT_NE(tok, nullptr);
    // The token is copied because the reply it is read from ends with this lambda.
    return std::pair{r->xorAddress(stun::attr::XorRelayedAddress)->port(),
                     tok ? Bytes(r->value(*tok).begin(), r->value(*tok).end()) : Bytes{}};
  };
  const auto withToken = [](Bytes t) {
    return [t](stun::Builder& b) { b.add(stun::attr::ReservationToken, t); };
  };

  const Endpoint rtp = ep("198.51.100.7", 1), rtcp = ep("198.51.100.7", 2), late = ep("198.51.100.7", 3);
  const auto [port, token] = reserve(rtp);
  EXPECT_EQ(port % 2, 0);
  EXPECT_EQ(h.ctx.reservations.size(), 1u);
  // Redeeming the token must yield the port right above the first; the next try with it finds no
  // reservation and allocates nothing.
  EXPECT_EQ(h.allocate(rtcp, withToken(token)), port + 1);
  EXPECT_EQ(h.allocate(late, withToken(token)), 0);

  // A reservation whose allocation ends is closed with it, not left to its timeout.
  const Endpoint other = ep("198.51.100.9", 1);
  const auto [port2, token2] = reserve(other);
  FakeSocket* held = h.io.socketOn(static_cast<std::uint16_t>(port2 + 1));
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->closed);
  EXPECT_EQ(errorOf(h.request(other, M::Refresh, lifetime(0))), std::nullopt);
  EXPECT_TRUE(held->closed);
  EXPECT_EQ(h.ctx.reservations.size(), 0u);
  EXPECT_EQ(h.allocate(late, withToken(token2)), 0);
}

// Each refusal comes after the Allocate took something (a reserved port, a
// place in the quota, relayed sockets): afterwards the quota counts only the
// live allocations, and every socket that neither serves one nor is held for
// a token is closed.
TEST(CoreAllocate, ARefusalGivesBackWhatItTook)
{
  const std::uint8_t evenR1[] = {0x80};
  const Attrs reserveAbove = [&](stun::Builder& b) { b.add(stun::attr::EvenPort, evenR1); };
  struct Case
  {
    const char* name;
    std::function<Attrs(Harness&)> setup; // the refused Allocate's own attributes
    int error;
    std::size_t othersHeld = 0; // reservations the setup made with sockets of its own
  };
  const Case cases[] = {
      {"no relayed socket",
       [](Harness& h) {
         h.io.exhausted = true;
         return Attrs{};
       },
       508},
      {"the port above is taken",
       [&](Harness& h) {
         // FakeIo still returns the even socket here, so this checks that the core closes it when
         // its neighbour is missing.
         h.io.noPortAbove = true;
         return reserveAbove;
       },
       508},
      {"every reservation is held",
       [&](Harness& h) {
         for (std::size_t i = 0; i < hub::turn::Reservations::maxHeld; ++i)
         {
           hub::turn::Token t{};
           // The counter's bytes make each token different. These sockets are not made by FakeIo,
           // so they are absent from `opened`, and othersHeld takes them out of the final
           // comparison.
           std::memcpy(t.data(), &i, sizeof i);
           h.ctx.reservations.put(t, std::make_shared<FakeSocket>(1), h.now);
         }
         return reserveAbove;
       },
       508, hub::turn::Reservations::maxHeld},
      {"the quota is spent once the reserved port is taken",
       [&](Harness& h) {
         // With a quota of two, this allocation and the next one fill it, and this one also
         // reserves a port. The refused Allocate then brings the token and fails for want of a
         // third place.
         Reply r(h.request(ep("198.51.100.7", 1), M::Allocate, [&](stun::Builder& b) {
           TurnClient::udpTransport(b);
           reserveAbove(b);
         }));
         const auto* tok = r ? r->find(stun::attr::ReservationToken) : nullptr;
         EXPECT_NE(tok, nullptr);
         const Bytes token = tok ? Bytes(r->value(*tok).begin(), r->value(*tok).end()) : Bytes(8);
         EXPECT_NE(h.allocate(ep("198.51.100.7", 2)), 0);
         return Attrs([token](stun::Builder& b) { b.add(stun::attr::ReservationToken, token); });
       },
       486},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    Options opt;
    opt.perUserQuota = 2;
    Harness h(opt);
    const Attrs more = c.setup(h);
    Reply r(h.request(clientAddr, M::Allocate, [&](stun::Builder& b) {
      TurnClient::udpTransport(b);
      if (more)
        more(b);
    }));
    EXPECT_EQ(errorOf(r.bytes), c.error);
    EXPECT_EQ(h.core.find(clientAddr), nullptr);
    // Both are 2 in the quota case, from the setup's own allocations, and 0 in the others.
    EXPECT_EQ(h.ctx.quota.used(), h.core.allocations());
    std::size_t openIdle = 0;
    for (const auto& sock : h.io.opened)
      openIdle += !sock->closed && sock->servedFor == nullptr;
    // An open socket that serves nothing must be one held for a token. With the reservations full
    // this is maxHeld - maxHeld = 0, so no socket from FakeIo may be left open.
    EXPECT_EQ(openIdle, h.ctx.reservations.size() - c.othersHeld);
  }
}

// A reservation token is the only key to the port it holds: with no secure
// random bytes to make one, the relay stops rather than hand out a token
// anyone could guess.
TEST(CoreAllocateDeathTest, NoReservationWithoutSecureRandomness)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Options opt;
  // Reports failure by returning 0 and leaves the buffer untouched.
  opt.random = [](unsigned char*, int) { return 0; };
  Harness h(opt);
  const std::uint8_t evenR0[] = {0x00}, evenR1[] = {0x80};
  // Without R there is no token to draw, and the allocation goes ahead.
  EXPECT_NE(h.allocate(ep("198.51.100.7", 1), [&](stun::Builder& b) { b.add(stun::attr::EvenPort, evenR0); }),
            0);
  // The child process must exit with code 1 and print this message; an ordinary error reply would
  // not pass.
  EXPECT_EXIT(
      h.allocate(ep("198.51.100.7", 2), [&](stun::Builder& b) { b.add(stun::attr::EvenPort, evenR1); }),
      testing::ExitedWithCode(1), "common: secure random source failed");
}

// The granted time is the asked one held between 600 and 3600 seconds, and 600 when none is asked:
// 599 is raised to 600, 1200 stands, 7200 is cut to 3600. Refresh must follow the same rule as
// Allocate.
TEST(CoreLifetime, AllocateAndRefreshClampToDefaultAndMaximum)
{
  Harness h;
  struct Case
  {
    std::optional<std::uint32_t> asked;
    std::uint32_t granted;
  };
  const Case cases[] = {{std::nullopt, 600}, {30, 600}, {599, 600}, {1200, 1200}, {7200, 3600}};
  std::uint16_t n = 0;
  for (const auto& c : cases)
  {
    const Attrs ask = c.asked ? lifetime(*c.asked) : Attrs{};
    const Endpoint from = ep("198.51.100.7", ++n);
    Reply a(h.request(from, M::Allocate, [&](stun::Builder& b) {
      TurnClient::udpTransport(b);
      if (ask)
        ask(b);
    }));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->u32(stun::attr::Lifetime), c.granted) << c.asked.value_or(0);
    Reply r(h.request(from, M::Refresh, ask));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->u32(stun::attr::Lifetime), c.granted) << "refresh " << c.asked.value_or(0);
  }
  // A Refresh below the default holds the allocation for the default, not less.
  const Endpoint from = ep("198.51.100.8", 1);
  ASSERT_NE(h.allocate(from), 0);
  EXPECT_EQ(errorOf(h.request(from, M::Refresh, lifetime(1))), std::nullopt);
  // 599 s is still inside the 600 granted; 2 s more makes 601, past it. The CreatePermission in
  // between does not extend the allocation.
  h.now += 599s;
  h.core.tick(h.now);
  EXPECT_EQ(errorOf(h.request(from, M::CreatePermission, peerAttr(peerAddr))), std::nullopt);
  h.now += 2s;
  h.core.tick(h.now);
  EXPECT_EQ(errorOf(h.request(from, M::CreatePermission, peerAttr(peerAddr))), 437);
}

// Moves the clock past the permission first and the allocation second. ChannelBind is the only
// request that admits the peer here, so it must install the permission as well.
TEST(CoreExpiry, PermissionsChannelsAndAllocationsLapse)
{
  Harness h;
  const auto port = h.allocate(clientAddr);
  ASSERT_NE(port, 0);
  FakeSocket* s = h.io.socketOn(port);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(errorOf(h.request(clientAddr, M::ChannelBind, channelAttrs(0x4000, peerAddr))), std::nullopt);
  // Channel 0x4000, length 1, then the one payload byte 7.
  const Bytes cd = {0x40, 0x00, 0x00, 0x01, 0x07};
  h.feed(cd, clientAddr);
  ASSERT_EQ(s->sent.size(), 1u);
  EXPECT_EQ(s->sent[0].payload, Bytes{7});
  EXPECT_EQ(s->sent[0].peer, peerAddr);

  // Permissions last 5 minutes; past them nothing flows either way.
  h.now += 301s;
  // The binding itself still has time to run, so it is the lapsed permission that stops the frame.
  h.feed(cd, clientAddr);
  EXPECT_EQ(s->sent.size(), 1u);
  std::array<std::uint8_t, 128> buf{};
  const std::size_t before = h.io.toClients.size();
  // The 64 bytes in front of the payload leave room for a header. servedFor may still be followed,
  // because the allocation has not ended yet.
  h.core.fromPeer(*s->servedFor, peerAddr, buf.data() + 64, 4, h.now);
  EXPECT_EQ(h.io.toClients.size(), before);

  // The allocation ends after its 10 minutes, and its socket with it.
  h.now += 300s;
  // 301 s and 300 s make 601, past the default 600; this tick must end the allocation and close
  // its socket.
  h.core.tick(h.now);
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(h.core.allocations(), 0u);
  EXPECT_EQ(h.ctx.quota.used(), 0u);
  EXPECT_EQ(errorOf(h.request(clientAddr, M::Refresh)), 437);
}

TEST(CoreChannels, BindingRulesAndCooldown)
{
  Harness h;
  ASSERT_NE(h.allocate(clientAddr), 0);
  const Endpoint a = ep("198.51.100.20", 1), b = ep("198.51.100.21", 2);
  struct Case
  {
    std::uint16_t channel;
    Endpoint peer;
    std::optional<int> error;
  };
  // Order matters, as each row builds on the bindings before it: a number keeps to one peer and a
  // peer to one number. Peer b gets a number only in the last row, which shows that its refused
  // tries bound nothing.
  for (const auto& k :
       {Case{0x4000, a, std::nullopt}, Case{0x4000, a, std::nullopt}, // refresh
        Case{0x4000, b, 400}, Case{0x4001, a, 400},                   // taken
        Case{0x3FFF, b, 400}, Case{0x7FFF, b, 400}, Case{0x8000, b, 400}, Case{0x5DEB, b, std::nullopt}})
    EXPECT_EQ(errorOf(h.request(clientAddr, M::ChannelBind, channelAttrs(k.channel, k.peer))), k.error)
        << std::hex << k.channel;
  EXPECT_EQ(errorOf(h.request(clientAddr, M::ChannelBind, peerAttr(a))), 400);

  // Keep the allocation alive and let both bindings expire (10 minutes).
  EXPECT_EQ(errorOf(h.request(clientAddr, M::Refresh, lifetime(3600))), std::nullopt);
  h.now += 601s;
  h.core.tick(h.now);
  const Endpoint c = ep("198.51.100.22", 3);
  struct Later
  {
    std::chrono::seconds after; // since the bindings expired
    std::uint16_t channel;
    Endpoint peer;
    std::optional<int> error;
  };
  // For 5 minutes neither number nor peer may move to another pairing; the
  // old pairing itself may be bound again.
  for (const auto& k :
       {Later{1s, 0x4000, c, 400}, Later{1s, 0x4002, a, 400}, Later{1s, 0x5DEB, b, std::nullopt},
        Later{298s, 0x4000, c, 400}, Later{301s, 0x4000, c, std::nullopt}})
  {
    // Set from the start and not added up, so `after` counts from one point for each row. Bindings
    // made at 0 s end at 600 and stay reserved until 900: 298 gives 899, still refused, and 301
    // gives 902, free again.
    h.now = SteadyTime{} + 24h + 601s + k.after;
    h.core.tick(h.now);
    EXPECT_EQ(errorOf(h.request(clientAddr, M::ChannelBind, channelAttrs(k.channel, k.peer))), k.error)
        << std::hex << k.channel << std::dec << " after " << k.after.count() << "s";
  }
}

TEST(CoreQuota, PerUserAndTotal)
{
  Options opt;
  opt.perUserQuota = 2;
  opt.totalQuota = 3;
  Harness h(opt);
  std::uint16_t n = 0;
  // Each try comes from a new client address, ports 1, 2, 3 and so on, so no error is the 437 of a
  // repeated Allocate. Port 1 is thus alice's first, the one freed below.
  const auto tryAllocate = [&](const char* user) {
    return errorOf(h.request(ep("198.51.100.7", ++n), M::Allocate, TurnClient::udpTransport, user));
  };
  EXPECT_EQ(tryAllocate("alice"), std::nullopt);
  EXPECT_EQ(tryAllocate("alice"), std::nullopt);
  EXPECT_EQ(tryAllocate("alice"), 486);
  EXPECT_EQ(tryAllocate("bob"), std::nullopt);
  // Bob has used one of his own two places, but alice's two and his one fill the total of three,
  // so the answer is 508 and not 486.
  EXPECT_EQ(tryAllocate("bob"), 508);
  // Freeing one gives its place back.
  EXPECT_EQ(errorOf(h.request(ep("198.51.100.7", 1), M::Refresh, lifetime(0), "alice")), std::nullopt);
  EXPECT_EQ(tryAllocate("alice"), std::nullopt);
  // No relayed socket to be had: the place is not kept.
  h.io.exhausted = true;
  EXPECT_EQ(tryAllocate("carol"), 508);
  EXPECT_EQ(h.ctx.quota.used(), 3u);
}

TEST(CorePeers, DeniedRangesOwnAddressAndRelayToRelay)
{
  Harness h;
  const auto relayedA = h.allocate(clientAddr);
  const Endpoint other = ep("198.51.100.8", 1);
  const auto relayedB = h.allocate(other);
  ASSERT_NE(relayedA, 0);
  ASSERT_NE(relayedB, 0);
  struct Case
  {
    Endpoint peer;
    std::optional<int> error;
  };
  const Case cases[] = {
      {ep("10.0.0.1", 80), 403},
      {ep("172.16.5.4", 80), 403},
      {ep("172.31.255.255", 80), 403},
      {ep("192.168.1.1", 80), 403},
      {ep("100.64.0.1", 80), 403},
      {ep("100.127.255.1", 80), 403},
      {ep("192.0.0.8", 80), 403},
      {ep("198.18.0.1", 80), 403},
      {ep("198.19.255.1", 80), 403},
      {ep("127.0.0.1", 80), 403},
      {ep("169.254.169.254", 80), 403},
      {ep("0.0.0.0", 80), 403},
      {ep("224.0.0.251", 80), 403},
      {ep("255.255.255.255", 80), 403},
      {ep("::ffff:10.0.0.1", 80), 403},
      {ep("::ffff:192.168.0.1", 80), 403},
      {ep("64:ff9b::a00:1", 80), 403},
      {ep("fc00::1", 80), 403},
      {ep("fdff::1", 80), 403},
      {ep("::1", 80), 403},
      {ep("203.0.113.5", 6001), 403},              // the relay host's other services
      {ep("203.0.113.5", relayedB), std::nullopt}, // relay to relay
      {ep("::ffff:203.0.113.5", relayedB), 443},
      {ep("2001:db8::1", 80), 443},
      {ep("172.32.0.1", 80), std::nullopt},
      {ep("100.128.0.1", 80), std::nullopt},
      {ep("198.51.100.1", 80), std::nullopt},
  };
  std::uint16_t channel = 0x4000;
  for (const auto& k : cases)
  {
    EXPECT_EQ(errorOf(h.request(clientAddr, M::CreatePermission, peerAttr(k.peer))), k.error) << k.peer;
    // Each row takes a fresh channel number, so a refusal comes from the peer and not from a
    // number bound earlier.
    EXPECT_EQ(errorOf(h.request(clientAddr, M::ChannelBind, channelAttrs(++channel, k.peer))), k.error)
        << k.peer;
  }
  // One bad peer spoils the whole request.
  EXPECT_EQ(errorOf(h.request(clientAddr, M::CreatePermission,
                              [](stun::Builder& b) {
                                // The allowed peer comes first, so a check that stopped at the
                                // first address would miss the second.
                                b.addXorAddress(stun::attr::XorPeerAddress, ep("198.51.100.2", 1));
                                b.addXorAddress(stun::attr::XorPeerAddress, ep("10.1.2.3", 1));
                              })),
            403);
  // Once B's allocation ends its port is the host's again.
  EXPECT_EQ(errorOf(h.request(other, M::Refresh, lifetime(0))), std::nullopt);
  // The same address and port was allowed above while B's allocation held it: only a live relayed
  // port opens the relay's own address.
  EXPECT_EQ(errorOf(h.request(clientAddr, M::CreatePermission, peerAttr(ep("203.0.113.5", relayedB)))), 403);
}

// Covers two ways to open a private range: the relay's own public address lying in it, and the
// operator's list.
TEST(CorePeers, PrivatePublicAddressAndOperatorRanges)
{
  Options opt;
  opt.allowPeers = {hub::turn::parsePrefix("192.168.7.0/24").value()};
  Harness h(opt, "10.1.2.3");
  ASSERT_NE(h.allocate(clientAddr), 0);
  struct Case
  {
    const char* addr;
    std::optional<int> error;
  };
  for (const auto& k : {Case{"10.200.0.1", std::nullopt}, // the relay's own range
                        Case{"10.1.2.3", 403},            // but not its own address
                        Case{"192.168.7.9", std::nullopt}, Case{"192.168.8.9", 403}, Case{"172.16.0.1", 403},
                        Case{"127.0.0.1", 403}})
    EXPECT_EQ(errorOf(h.request(clientAddr, M::CreatePermission, peerAttr(ep(k.addr, 80)))), k.error)
        << k.addr;
}

// The flag can come from the Allocate, and then holds for later datagrams, or from a single Send,
// and then for that one only.
TEST(CoreData, DontFragmentReachesTheRelayedDatagram)
{
  Harness h;
  const Endpoint df = ep("198.51.100.7", 1), plain = ep("198.51.100.7", 2);
  const auto portDf = h.allocate(df, [](stun::Builder& b) { b.add(stun::attr::DontFragment, {}); });
  const auto portPlain = h.allocate(plain);
  ASSERT_NE(portDf, 0);
  ASSERT_NE(portPlain, 0);
  const Bytes hello = {'h', 'i'};
  const auto send = [&](const Endpoint& from, bool withDf) {
    // Send needs a permission for the peer. A failed ASSERT leaves only this lambda, so the size
    // checks below also guard the indexing.
    ASSERT_EQ(errorOf(h.request(from, M::CreatePermission, peerAttr(peerAddr))), std::nullopt);
    h.feed(h.build(
               M::Send,
               [&](stun::Builder& b) {
                 b.addXorAddress(stun::attr::XorPeerAddress, peerAddr);
                 b.add(stun::attr::Data, hello);
                 if (withDf)
                   b.add(stun::attr::DontFragment, {});
               },
               "", false, stun::Class::Indication),
           from);
  };
  send(df, false);
  send(plain, false);
  send(plain, true);
  const auto& sentDf = h.io.socketOn(portDf)->sent;
  const auto& sentPlain = h.io.socketOn(portPlain)->sent;
  ASSERT_EQ(sentDf.size(), 1u);
  ASSERT_EQ(sentPlain.size(), 2u);
  EXPECT_EQ(sentDf[0].payload, hello);
  // This Send carried no flag, so it can only come from the Allocate.
  EXPECT_TRUE(sentDf[0].df);
  EXPECT_FALSE(sentPlain[0].df);
  EXPECT_TRUE(sentPlain[1].df);
}

TEST(CoreData, FramesForTheClientByTransport)
{
  Harness h;
  const Endpoint tcpClient = ep("198.51.100.7", 2);
  const auto pu = h.allocate(clientAddr);
  // Fed directly because request() goes in as UDP, and the framing below depends on this
  // allocation being made over TCP.
  Reply r(h.feed(h.build(M::Allocate, TurnClient::udpTransport), tcpClient, Transport::Tcp));
  ASSERT_TRUE(r && r->cls() == stun::Class::Success);
  const auto pt = r->xorAddress(stun::attr::XorRelayedAddress)->port();
  for (const auto& from : {clientAddr, tcpClient})
    ASSERT_EQ(errorOf(h.request(from, M::ChannelBind, channelAttrs(0x4000, peerAddr))), std::nullopt);
  // Shares peerAddr's host but has no channel, so its data must reach the client as a Data
  // indication.
  const Endpoint unbound = ep("198.51.100.20", 6000);
  for (const auto& from : {clientAddr, tcpClient})
    ASSERT_EQ(errorOf(h.request(from, M::CreatePermission, peerAttr(unbound))), std::nullopt);

  std::array<std::uint8_t, 256> buf{};
  // Starts this far in so that the longest header fits in front of the payload in the same buffer.
  std::uint8_t* payload = buf.data() + stun::maxDataIndicationPrefix;
  const auto deliver = [&](std::uint16_t port, const Endpoint& peer) {
    // Written anew for each delivery, since the core gets a mutable pointer into a buffer that is
    // used again.
    payload[0] = 1, payload[1] = 2, payload[2] = 3;
    h.core.fromPeer(*h.io.socketOn(port)->servedFor, peer, payload, 3, h.now);
    return h.io.toClients.back().first;
  };
  // The four header bytes are channel 0x4000 and length 3. On TCP the seven bytes are filled up to
  // eight, the next multiple of four, while the length still says 3.
  EXPECT_EQ(deliver(pu, peerAddr), (Bytes{0x40, 0x00, 0x00, 0x03, 1, 2, 3}));
  EXPECT_EQ(deliver(pt, peerAddr), (Bytes{0x40, 0x00, 0x00, 0x03, 1, 2, 3, 0})); // padded on a stream
  for (auto port : {pu, pt})
  {
    const Bytes di = deliver(port, unbound);
    auto m = stun::Message::parse(di);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method(), M::Data);
    EXPECT_EQ(m->xorAddress(stun::attr::XorPeerAddress), unbound);
    const auto* d = m->find(stun::attr::Data);
    ASSERT_NE(d, nullptr);
    // The attribute's length is 3, so the byte that pads it to four must not show up in the value.
    EXPECT_EQ(Bytes(m->value(*d).begin(), m->value(*d).end()), (Bytes{1, 2, 3}));
  }
}

} // namespace
