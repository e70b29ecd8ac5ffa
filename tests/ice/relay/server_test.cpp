/*
 * Drives a running relay with STUN and TURN messages over loopback and checks both its answers and
 * what it forwards. In most tests a Relay is started, a Client talks to it over UDP or TCP, and a
 * Peer plays the far end that data is relayed to. Order matters within a test: a signed request
 * needs a nonce from the relay first, and data passes only after an allocation and then a
 * permission or channel. Many checks compare an error code, where std::nullopt stands for no error
 * expected. The last tests cover refused settings and the release of ports on close.
 */
#include "ice/relay/server.hpp"

#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using hub::ice::relay::Options;
using M = stun::Method;

// Gives an empty result both for a message that does not parse and for one without a Data
// attribute, so comparing with a non-empty payload fails in either case.
Bytes payloadOf(const Bytes& message)
{
  auto m = stun::Message::parse(message);
  if (!m)
    return {};
  const auto* d = m->find(stun::attr::Data);
  if (d == nullptr)
    return {};
  return {m->value(*d).begin(), m->value(*d).end()};
}

Attrs peerAttr(const udp::endpoint& peer)
{
  // The peer is captured by value because the returned function runs after this call has ended.
  return [peer](stun::Builder& b) { b.addXorAddress(stun::attr::XorPeerAddress, peer); };
}

Attrs channelAttrs(std::uint16_t channel, const udp::endpoint& peer)
{
  return [channel, peer](stun::Builder& b) {
    // The channel number fills the upper half of the 32-bit value and the lower half stays zero:
    // 0x4000 becomes 0x40000000. Widening to unsigned first matters, since a 16-bit value would be
    // promoted to signed int and 0x8000 would be shifted into its sign bit.
    b.addU32(stun::attr::ChannelNumber, std::uint32_t{channel} << 16);
    b.addXorAddress(stun::attr::XorPeerAddress, peer);
  };
}

// The parameter picks the client's transport: true for TCP, false for UDP. The peer side is UDP in
// both runs.
class RelayFlow : public ::testing::TestWithParam<bool>
{};

TEST_P(RelayFlow, BindingAllocatePermissionChannelBothWays)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  Client c(relay.port, GetParam());
  Peer peer;

  // Binding needs no credentials and reflects the client's own address.
  {
    // The final false sends the request unsigned, as in the other calls that pass it.
    const Bytes r = c.request(M::Binding, {}, false);
    auto m = stun::Message::parse(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls(), stun::Class::Success);
    EXPECT_EQ(m->xorAddress(stun::attr::XorMappedAddress), c.local());
  }

  // 401 carries the realm and a nonce but no integrity.
  {
    const Bytes r = c.request(M::Allocate, Client::udpTransport, false);
    auto m = stun::Message::parse(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->errorCode(), 401);
    EXPECT_EQ(m->text(stun::attr::Realm), "quillbrook");
    EXPECT_FALSE(m->text(stun::attr::Nonce).value_or("").empty());
    EXPECT_FALSE(m->hasIntegrity());
    // Signed requests must carry a nonce the relay issued, so the one from the 401 is stored in
    // the client before the first signed Allocate.
    c.nonce() = std::string(*m->text(stun::attr::Nonce));
  }

  // The transaction ID and the encoded bytes are kept so that the very same request can be sent a
  // second time below.
  const auto tid = randomTid();
  const Bytes allocate = c.build(M::Allocate, stun::Class::Request, Client::udpTransport, true, tid);
  const Bytes r = c.transact(allocate);
  auto m = stun::Message::parse(r);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->cls(), stun::Class::Success) << m->errorCode().value_or(0);
  EXPECT_TRUE(m->verifyIntegrity(c.key()));
  EXPECT_TRUE(m->fingerprintOk());
  // The request named no lifetime, so this is the default of 600 seconds.
  EXPECT_EQ(m->u32(stun::attr::Lifetime), 600u);
  EXPECT_EQ(m->xorAddress(stun::attr::XorMappedAddress), c.local());
  const auto relayed = m->xorAddress(stun::attr::XorRelayedAddress).value();
  EXPECT_EQ(relayed.address().to_string(), "127.0.0.1");
  EXPECT_NE(relayed.port(), 0);

  // A retransmitted Allocate gets the same answer; a new one from the same
  // 5-tuple is a mismatch.
  Reply again(c.transact(allocate));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->xorAddress(stun::attr::XorRelayedAddress), relayed);
  EXPECT_EQ(errorOf(c.request(M::Allocate, Client::udpTransport)), 437);

  // No permission yet: a Send indication goes nowhere.
  const Bytes hello = {'h', 'i', '!'};
  // An indication gets no answer, not even an error, so the only sign that it was dropped is
  // silence at the peer. The wait is bounded to keep the test short.
  c.sendRaw(c.build(M::Send, stun::Class::Indication, [&](stun::Builder& b) {
    b.addXorAddress(stun::attr::XorPeerAddress, peer.endpoint());
    b.add(stun::attr::Data, hello);
  }, false));
  EXPECT_FALSE(peer.recv(300ms));

  // The same indication as before now gets through, which shows that the permission alone made the
  // difference.
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), std::nullopt);
  c.sendRaw(c.build(M::Send, stun::Class::Indication, [&](stun::Builder& b) {
    b.addXorAddress(stun::attr::XorPeerAddress, peer.endpoint());
    b.add(stun::attr::Data, hello);
  }, false));
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hello);
  const udp::endpoint relayedLocal(boost::asio::ip::make_address("127.0.0.1"), relayed.port());
  // The peer must see the relayed port as the sender, not the client's own address.
  EXPECT_EQ(got->second, relayedLocal);

  const Bytes back = {1, 2, 3, 4, 5};
  // No channel is bound yet, so the relay wraps the peer's bytes in a Data indication that names
  // the peer.
  peer.sendTo(relayedLocal, back);
  auto data = c.recv();
  ASSERT_TRUE(data);
  auto di = stun::Message::parse(*data);
  ASSERT_TRUE(di);
  EXPECT_EQ(di->method(), M::Data);
  EXPECT_EQ(di->cls(), stun::Class::Indication);
  EXPECT_EQ(di->xorAddress(stun::attr::XorPeerAddress), peer.endpoint());
  EXPECT_EQ(payloadOf(*data), back);

  // With a channel, both directions use ChannelData.
  EXPECT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(0x4000, peer.endpoint()))),
            std::nullopt);
  const Bytes odd = {9, 9, 9, 9, 9, 9, 9}; // 7 bytes: padded over TCP
  c.sendChannelData(0x4000, odd);
  got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, odd);
  peer.sendTo(relayedLocal, odd);
  data = c.recv();
  ASSERT_TRUE(data);
  auto cd = stun::parseChannelData(*data);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4000);
  EXPECT_EQ(Bytes(cd->payload.begin(), cd->payload.end()), odd);
  // ChannelData has a four-byte header, so seven bytes of payload make 11. Over TCP the frame is
  // padded to a multiple of four, giving 12, yet the parsed payload above is still seven bytes.
  EXPECT_EQ(data->size(), GetParam() ? 12u : 11u);

  // Refresh with lifetime 0 ends the allocation.
  Reply refresh(c.request(M::Refresh, [](stun::Builder& b) {
    b.addU32(stun::attr::Lifetime, 0);
  }));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->cls(), stun::Class::Success);
  EXPECT_EQ(refresh->u32(stun::attr::Lifetime), 0u);
  // With the allocation gone a signed request gets 437, and data sent to the old relayed port no
  // longer reaches the client.
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), 437);
  peer.sendTo(relayedLocal, back);
  EXPECT_FALSE(c.recv(300ms));
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayFlow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tcp" : "Udp"; });

TEST(RelayAuth, AnswersAsTheTableSays)
{
  auto now = std::chrono::system_clock::now();
  // The relay may read the clock on another thread while the test moves it, so both sides take
  // this lock. The lock and the time are declared before the relay, which holds references to them
  // through the clock and is destroyed first.
  std::mutex mu;
  Options opt;
  opt.clock = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  Client c(relay.port, false);
  c.challenge();

  // Signs by hand with one attribute left out. Integrity is added last because it covers what
  // precedes it, and callers pass false so that the client does not sign again.
  auto signedWithout = [&](std::uint16_t skip) {
    return [skip, &c](stun::Builder& b) {
      Client::udpTransport(b);
      if (skip != stun::attr::Username)
        b.addText(stun::attr::Username, c.user());
      if (skip != stun::attr::Realm)
        b.addText(stun::attr::Realm, kRealm);
      if (skip != stun::attr::Nonce)
        b.addText(stun::attr::Nonce, c.nonce());
      b.addIntegrity(c.key());
    };
  };
  // Integrity without a username, realm or nonce is a malformed request and gets 400. The 401
  // challenge is for requests with no integrity at all.
  for (auto skip : {stun::attr::Username, stun::attr::Realm, stun::attr::Nonce})
    EXPECT_EQ(errorOf(c.request(M::Allocate, signedWithout(skip), false)), 400) << skip;

  {
    // An unknown user and a wrong password get the same code, so the answer does not tell them
    // apart.
    Client nobody(relay.port, false, "nobody");
    nobody.challenge();
    EXPECT_EQ(errorOf(nobody.request(M::Allocate, Client::udpTransport)), 400);
    Client wrong(relay.port, false, "user1", "not-pw");
    wrong.challenge();
    EXPECT_EQ(errorOf(wrong.request(M::Allocate, Client::udpTransport)), 400);
  }

  // A nonce we never issued is stale; so is ours after an hour. Both
  // answers carry a fresh nonce and the realm, and the fresh one works.
  const std::string good = c.nonce();
  c.nonce() = "0000000000000000000000000000000000000000";
  Reply forged(c.request(M::Allocate, Client::udpTransport));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->errorCode(), 438);
  c.nonce() = good;
  {
    // Two hours is well past the one-hour life of a nonce, so the good nonce restored above has
    // gone stale.
    std::lock_guard lock(mu);
    now += 2h;
  }
  Reply stale(c.request(M::Allocate, Client::udpTransport));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->errorCode(), 438);
  EXPECT_EQ(stale->text(stun::attr::Realm), "quillbrook");
  c.nonce() = std::string(stale->text(stun::attr::Nonce).value_or(""));
  EXPECT_NE(c.nonce(), good);
  const auto relayed = [&] {
    Reply m(c.request(M::Allocate, Client::udpTransport));
    return m ? m->xorAddress(stun::attr::XorRelayedAddress) : std::nullopt;
  }();
  EXPECT_TRUE(relayed);

  // An allocation grants nothing by itself: each later request is checked,
  // and only the credentials that made it may use it.
  Peer peer;
  // The answer is 441 and not the 400 that "nobody" got: user2 authenticates, but the allocation
  // belongs to user1.
  c.user() = "user2";
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), 441);
  c.user() = "user1";
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()), false)), 401);
  // The password is checked again on requests after the allocation, so a wrong one is refused with
  // 400 for Refresh as well.
  c.pass() = "not-pw";
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), 400);
  EXPECT_EQ(errorOf(c.request(M::Refresh)), 400);
}

TEST(RelayAllocate, RequestVariants)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  struct Case
  {
    const char* name;
    Attrs attrs;
    std::optional<int> error;
  };
  // The protocol number sits in the top byte of the attribute and the other three are zero, so
  // TCP, number 6, is sent as 0x06000000.
  const auto transport = [](std::uint32_t proto) {
    return [proto](stun::Builder& b) { b.addU32(stun::attr::RequestedTransport, proto << 24); };
  };
  const auto withUdp = [](Attrs more) {
    return [more](stun::Builder& b) {
      Client::udpTransport(b);
      more(b);
    };
  };
  // The top bit of this byte asks the relay to reserve the next higher port as well. With it
  // clear, only an even port is wanted.
  const std::uint8_t evenR0[] = {0x00}, evenR1[] = {0x80};
  const std::uint8_t v4[] = {1, 0, 0, 0}, v6[] = {2, 0, 0, 0};
  const std::uint8_t token[8] = {};
  // A token cannot be combined with an even-port request, hence 400. Unknown attribute types below
  // 0x8000 must be understood by the receiver, so 0x7777 is refused with 420, while those from
  // 0x8000 up, such as 0xC0DE, are ignored.
  const Case cases[] = {
    {"no transport", [](stun::Builder&) {}, 400},
    {"tcp transport", transport(6), 442},
    {"ipv6 family", withUdp([&](auto& b) { b.add(stun::attr::RequestedAddressFamily, v6); }), 440},
    {"ipv4 family, dont-fragment",
     withUdp([&](auto& b) {
       b.add(stun::attr::RequestedAddressFamily, v4);
       b.add(stun::attr::DontFragment, {});
     }),
     std::nullopt},
    {"even port", withUdp([&](auto& b) { b.add(stun::attr::EvenPort, evenR0); }), std::nullopt},
    {"unknown reservation token",
     withUdp([&](auto& b) { b.add(stun::attr::ReservationToken, token); }), 508},
    {"token with even port",
     withUdp([&](auto& b) {
       b.add(stun::attr::ReservationToken, token);
       b.add(stun::attr::EvenPort, evenR0);
     }),
     400},
    {"unknown required", withUdp([](auto& b) { b.addU32(0x7777, 1); }), 420},
    {"unknown optional", withUdp([](auto& b) { b.addU32(0xC0DE, 1); }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Successful cases run four times because a port may be even by chance; one round would often
    // pass without the rule being kept. Each round needs a new client, as a second Allocate from
    // the same one would get 437.
    for (int round = 0; round < (c.error ? 1 : 4); ++round) {
      Client client(relay.port, false);
      client.challenge();
      const Bytes r = client.request(M::Allocate, c.attrs);
      EXPECT_EQ(errorOf(r), c.error);
      auto m = stun::Message::parse(r);
      ASSERT_TRUE(m);
      // Once the sender is authenticated, refusals are signed too, unlike the 401 challenge.
      EXPECT_TRUE(m->verifyIntegrity(client.key()));
      if (c.error == 420) {
        const auto* ua = m->find(stun::attr::UnknownAttributes);
        ASSERT_NE(ua, nullptr);
        // The attribute lists the offending types as 16-bit numbers, so 0x7777 alone makes two
        // bytes.
        EXPECT_EQ(Bytes(m->value(*ua).begin(), m->value(*ua).end()), (Bytes{0x77, 0x77}));
      }
      if (std::string_view(c.name) == "even port") {
        EXPECT_EQ(m->xorAddress(stun::attr::XorRelayedAddress)->port() % 2, 0);
      }
    }
  }

  // R=1 holds the next port for the allocation that brings the token, from
  // any transport; the token works once.
  {
    Client rtp(relay.port, false);
    rtp.challenge();
    Reply m(
      rtp.request(M::Allocate, withUdp([&](auto& b) { b.add(stun::attr::EvenPort, evenR1); })));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->cls(), stun::Class::Success);
    const auto port = m->xorAddress(stun::attr::XorRelayedAddress)->port();
    EXPECT_EQ(port % 2, 0);
    const auto* tok = m->find(stun::attr::ReservationToken);
    ASSERT_NE(tok, nullptr);
    const Bytes tokenBytes(m->value(*tok).begin(), m->value(*tok).end());
    const auto withToken = withUdp([tokenBytes](auto& b) {
      b.add(stun::attr::ReservationToken, tokenBytes);
    });
    // This client uses TCP while the reservation was made over UDP: the token, not the connection,
    // gives the right to the port.
    Client rtcp(relay.port, true);
    rtcp.challenge();
    Reply second(rtcp.request(M::Allocate, withToken));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->cls(), stun::Class::Success);
    EXPECT_EQ(second->xorAddress(stun::attr::XorRelayedAddress)->port(), port + 1);
    Client late(relay.port, false);
    late.challenge();
    // The token was used up by the second allocation, so it now gets the same 508 as one never
    // issued.
    EXPECT_EQ(errorOf(late.request(M::Allocate, withToken)), 508);
  }

  // Lifetimes are clamped to [default, maximum].
  for (auto [asked, granted] : {std::pair{30u, 600u}, {1200u, 1200u}, {7200u, 3600u}}) {
    Client client(relay.port, false);
    client.challenge();
    // An init-capture: clang 14 cannot capture a structured binding by name.
    Reply m(client.request(M::Allocate, withUdp([asked = asked](auto& b) {
      b.addU32(stun::attr::Lifetime, asked);
    })));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->u32(stun::attr::Lifetime), granted) << asked;
  }
}

TEST(RelayPolicy, PeersIntoTheHostRefusedWhenPublic)
{
  // The second argument is the address the relay hands out. With a public one, peers on the host
  // itself are refused, whereas the tests with a default Relay reach loopback peers.
  Relay relay({}, boost::asio::ip::make_address("203.0.113.5"));
  ASSERT_TRUE(relay.server);
  Client c(relay.port, false);
  const auto relayed = c.allocate();
  EXPECT_EQ(relayed.address().to_string(), "203.0.113.5");

  struct Case
  {
    const char* addr;
    std::optional<int> error;
  };
  // The IPv4-mapped form of loopback is judged by the IPv4 address inside it and gets 403. A real
  // IPv6 peer gets 443 instead, because its family does not match the IPv4 allocation.
  for (const auto& k : {Case{"127.0.0.1", 403}, Case{"169.254.169.254", 403},
                        Case{"::ffff:127.0.0.1", 403}, Case{"0.0.0.0", 403},
                        Case{"224.0.0.251", 403}, Case{"2001:db8::1", 443},
                        Case{"198.51.100.1", std::nullopt}}) {
    const udp::endpoint peer(boost::asio::ip::make_address(k.addr), 5000);
    EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer))), k.error) << k.addr;
    // Binding a channel also lets data flow to the peer, so it must apply the same rules as
    // CreatePermission. Refused binds do not take the number, which is why 0x4001 is still free
    // for the last row.
    EXPECT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(0x4001, peer))), k.error) << k.addr;
  }
  // One bad peer spoils the whole request.
  EXPECT_EQ(errorOf(c.request(M::CreatePermission,
                              [](stun::Builder& b) {
                                // The acceptable peer comes first, so the relay must look at the
                                // whole list before it answers.
                                b.addXorAddress(stun::attr::XorPeerAddress,
                                                {boost::asio::ip::make_address("198.51.100.2"), 1});
                                b.addXorAddress(stun::attr::XorPeerAddress,
                                                {boost::asio::ip::make_address("127.0.0.1"), 1});
                              })),
            403);
}

TEST(RelayChannels, BindingRules)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  Client c(relay.port, false);
  c.allocate();
  Peer a, b;
  struct Case
  {
    std::uint16_t channel;
    udp::endpoint peer;
    std::optional<int> error;
  };
  // The rows run in order against one allocation, and later ones rely on the first binding. A
  // number belongs to one peer and a peer has one number, while repeating the same pair is
  // accepted. The numbers just below 0x4000 and from 0x7FFF up are refused, and those refusals
  // leave b free for the last row.
  for (const auto& k : {Case{0x4000, a.endpoint(), std::nullopt},
                        Case{0x4000, a.endpoint(), std::nullopt}, // refresh
                        Case{0x4000, b.endpoint(), 400},          // number taken
                        Case{0x4001, a.endpoint(), 400},          // peer taken
                        Case{0x3FFF, b.endpoint(), 400}, Case{0x7FFF, b.endpoint(), 400},
                        Case{0x8000, b.endpoint(), 400},
                        Case{0x5DEB, b.endpoint(), std::nullopt}})
    EXPECT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(k.channel, k.peer))), k.error)
      << std::hex << k.channel;
  // Here the peer is given but the channel number is missing, which is a bad request.
  EXPECT_EQ(errorOf(c.request(M::ChannelBind, peerAttr(a.endpoint()))), 400);
}

TEST(RelayQuota, PerUserAndTotal)
{
  Options opt;
  // Alice fills her two places and her third try gets 486. Bob's first brings the total to three,
  // so his second gets 508 although he holds only one of his two.
  opt.perUserQuota = 2;
  opt.totalQuota = 3;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  std::vector<std::unique_ptr<Client>> clients;
  auto tryAllocate = [&](const char* user) {
    // The clients stay alive in the vector so that each keeps its own address and the first can
    // release its allocation later.
    clients.push_back(std::make_unique<Client>(relay.port, false, user));
    clients.back()->challenge();
    return errorOf(clients.back()->request(M::Allocate, Client::udpTransport));
  };
  EXPECT_EQ(tryAllocate("alice"), std::nullopt);
  EXPECT_EQ(tryAllocate("alice"), std::nullopt);
  EXPECT_EQ(tryAllocate("alice"), 486);
  EXPECT_EQ(tryAllocate("bob"), std::nullopt);
  EXPECT_EQ(tryAllocate("bob"), 508);
  // Freeing one gives its place back.
  EXPECT_EQ(errorOf(clients[0]->request(M::Refresh,
                                        [](auto& b) { b.addU32(stun::attr::Lifetime, 0); })),
            std::nullopt);
  EXPECT_EQ(tryAllocate("alice"), std::nullopt);
}

TEST(RelayExpiry, AllocationsAndPermissionsLapse)
{
  Options opt;
  // Both bounds are lowered together, since lifetimes are clamped between them. Permissions and
  // channels live half as long, which leaves a window where they have lapsed but the allocation
  // has not.
  opt.defaultLifetime = 400ms;
  opt.maxLifetime = 400ms;
  opt.permissionLifetime = 200ms;
  opt.channelLifetime = 200ms;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  Client c(relay.port, false);
  const auto relayed = c.allocate();
  const udp::endpoint relayedLocal(boost::asio::ip::make_address("127.0.0.1"), relayed.port());
  Peer peer;
  EXPECT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(0x4000, peer.endpoint()))),
            std::nullopt);
  c.sendChannelData(0x4000, {1});
  EXPECT_TRUE(peer.recv());

  // 250 ms is past the 200 ms of the channel and its permission but within the allocation's 400
  // ms, so silence in both directions is due to the lapsed channel and not to a dead allocation.
  std::this_thread::sleep_for(250ms);
  c.sendChannelData(0x4000, {2});
  EXPECT_FALSE(peer.recv(100ms));
  peer.sendTo(relayedLocal, {3});
  EXPECT_FALSE(c.recv(100ms));

  // The sleeps alone now add up to 450 ms, beyond the 400 ms lifetime, and nothing has refreshed
  // the allocation.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(errorOf(c.request(M::Refresh)), 437);
  // The relayed port is closed with the allocation.
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), 437);
}

TEST(RelayLifecycle, CreateRefusesUnusableSettings)
{
  auto ioc = std::make_shared<boost::asio::io_context>();
  // Each call spoils one thing: the first passes a good address with closed sockets, the second
  // passes open sockets with an IPv6 relay address. The expected text can then come from that
  // fault alone.
  auto make = [&](boost::asio::ip::address relayAddr, bool open) {
    udp::socket u(*ioc);
    tcp::acceptor t(*ioc);
    if (open) {
      u.open(udp::v4());
      t.open(tcp::v4());
    }
    return hub::ice::relay::Server::Create(
      ioc, std::move(u), std::move(t), {relayAddr, boost::asio::ip::make_address("0.0.0.0")},
      kRealm, testAuth);
  };
  auto closed = make(boost::asio::ip::make_address("127.0.0.1"), false);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "relay: udp socket is not open");
  auto v6 = make(boost::asio::ip::make_address("2001:db8::1"), true);
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().text(), "relay: relay address 2001:db8::1 is not a usable IPv4 address");
}

TEST(RelayLifecycle, CloseReleasesEverythingAndIsIdempotent)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  Client u(relay.port, false);
  Client t(relay.port, true);
  const auto relayedU = u.allocate();
  const auto relayedT = t.allocate();

  EXPECT_TRUE(relay.server->Close().has_value());
  // A second Close must succeed as well and change nothing.
  EXPECT_TRUE(relay.server->Close().has_value());

  // Every port the relay held can be bound again, and the TCP client sees
  // its connection end.
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // Relayed ports are UDP even for the client that connects over TCP, so its port is tested here
  // with the others. The relay's own port is checked for UDP here and for TCP below.
  for (auto port : {relay.port, relayedU.port(), relayedT.port()}) {
    udp::socket s(io, udp::v4());
    boost::system::error_code ec;
    s.bind({loopback, port}, ec);
    EXPECT_FALSE(ec) << port << ": " << ec.message();
  }
  tcp::acceptor a(io, tcp::v4());
  // Connections the relay closed may linger in TIME_WAIT on this port.
  a.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  a.bind({loopback, relay.port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(t.recv(500ms));
}

} // namespace
