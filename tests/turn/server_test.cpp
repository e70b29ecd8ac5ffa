#include "turn/server.hpp"

#include "turn_fixture.hpp"

#include <gtest/gtest.h>

#include "support/certificate.hpp"
#include "common/logger.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <unistd.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <thread>

namespace {

using namespace turntest;
using namespace std::chrono_literals;
using hub::turn::Options;
using M = stun::Method;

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
  return [peer](stun::Builder& b) { b.addXorAddress(stun::attr::XorPeerAddress, peer); };
}

Attrs channelAttrs(std::uint16_t channel, const udp::endpoint& peer)
{
  return [channel, peer](stun::Builder& b) {
    b.addU32(stun::attr::ChannelNumber, std::uint32_t{channel} << 16);
    b.addXorAddress(stun::attr::XorPeerAddress, peer);
  };
}

// Binds a UDP socket to `port` on loopback, retrying every 50 ms for up to
// `wait`: whether the relay has let go of the port (no error) by then.
boost::system::error_code bindUdp(std::uint16_t port, std::chrono::milliseconds wait = 0ms)
{
  boost::asio::io_context io;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;)
  {
    udp::socket s(io, udp::v4());
    boost::system::error_code ec;
    s.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec || std::chrono::steady_clock::now() >= deadline)
      return ec;
    std::this_thread::sleep_for(50ms);
  }
}

class RelayFlow : public ::testing::TestWithParam<bool>
{};

TEST_P(RelayFlow, BindingAllocatePermissionChannelBothWays)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  TurnClient c(relay.port, GetParam());
  Peer peer;

  // Binding needs no credentials and reflects the client's own address.
  {
    const Bytes r = c.request(M::Binding, {}, false);
    auto m = stun::Message::parse(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls(), stun::Class::Success);
    EXPECT_EQ(m->xorAddress(stun::attr::XorMappedAddress), c.local());
  }

  // 401 carries the realm and a nonce but no integrity.
  {
    const Bytes r = c.request(M::Allocate, TurnClient::udpTransport, false);
    auto m = stun::Message::parse(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->errorCode(), 401);
    EXPECT_EQ(m->text(stun::attr::Realm), "quillbrook");
    EXPECT_FALSE(m->text(stun::attr::Nonce).value_or("").empty());
    EXPECT_FALSE(m->hasIntegrity());
    c.nonce() = std::string(*m->text(stun::attr::Nonce));
  }

  const auto tid = randomTid();
  const Bytes allocate = c.build(M::Allocate, stun::Class::Request, TurnClient::udpTransport, true, tid);
  const Bytes r = c.transact(allocate);
  auto m = stun::Message::parse(r);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->cls(), stun::Class::Success) << m->errorCode().value_or(0);
  EXPECT_TRUE(m->verifyIntegrity(c.key()));
  EXPECT_TRUE(m->fingerprintOk());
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
  EXPECT_EQ(errorOf(c.request(M::Allocate, TurnClient::udpTransport)), 437);

  // No permission yet: a Send indication goes nowhere.
  const Bytes hello = {'h', 'i', '!'};
  c.sendRaw(c.build(
      M::Send, stun::Class::Indication,
      [&](stun::Builder& b) {
        b.addXorAddress(stun::attr::XorPeerAddress, peer.endpoint());
        b.add(stun::attr::Data, hello);
      },
      false));
  EXPECT_FALSE(peer.recv(300ms));

  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), std::nullopt);
  c.sendRaw(c.build(
      M::Send, stun::Class::Indication,
      [&](stun::Builder& b) {
        b.addXorAddress(stun::attr::XorPeerAddress, peer.endpoint());
        b.add(stun::attr::Data, hello);
      },
      false));
  auto got = peer.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hello);
  const udp::endpoint relayedLocal(boost::asio::ip::make_address("127.0.0.1"), relayed.port());
  EXPECT_EQ(got->second, relayedLocal);

  const Bytes back = {1, 2, 3, 4, 5};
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
  EXPECT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(0x4000, peer.endpoint()))), std::nullopt);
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
  EXPECT_EQ(data->size(), GetParam() ? 12u : 11u);

  // Refresh with lifetime 0 ends the allocation.
  Reply refresh(c.request(M::Refresh, [](stun::Builder& b) { b.addU32(stun::attr::Lifetime, 0); }));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->cls(), stun::Class::Success);
  EXPECT_EQ(refresh->u32(stun::attr::Lifetime), 0u);
  EXPECT_EQ(errorOf(c.request(M::CreatePermission, peerAttr(peer.endpoint()))), 437);
  peer.sendTo(relayedLocal, back);
  EXPECT_FALSE(c.recv(300ms));
}

// What the hub's HTTPS listener does before it hands a connection over:
// accept on a strand of its own io_context, handshake, read the first bytes.
class TlsFront
{
public:
  explicit TlsFront(hub::turn::Server& relay)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
  {
    const auto dir = std::filesystem::temp_directory_path() / ("turn-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(hub::test::makeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
    ctx_.use_certificate_chain_file((dir / "cert.pem").string());
    ctx_.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
    std::filesystem::remove_all(dir);
    asio::co_spawn(io_, accept(relay), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront()
  {
    work_.reset();
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  asio::awaitable<void> accept(hub::turn::Server& relay)
  {
    for (;;)
    {
      auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      asio::co_spawn(socket.get_executor(), handOver(relay, std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> handOver(hub::turn::Server& relay, tcp::socket socket)
  {
    hub::turn::TlsStream stream(boost::beast::tcp_stream(std::move(socket)), ctx_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string early(64, '\0');
    early.resize(co_await stream.async_read_some(asio::buffer(early), asio::use_awaitable));
    relay.AdoptTls(std::move(stream), std::move(early));
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A client handed over from another io_context's TLS listener is served
// like one on the relay's TCP port, padding and all, and ends with the
// relay, while the listener's io_context goes on running.
TEST(RelayTls, HandedOverClientRelaysBothWaysAndEndsWithTheRelay)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  TlsFront front(*relay.server);
  Peer peer;
  TurnClient c(front.port(), OverTls{});
  const auto relayed = c.allocate();
  ASSERT_NE(relayed.port(), 0);
  EXPECT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(0x4000, peer.endpoint()))), std::nullopt);
  const Bytes odd = {9, 9, 9, 9, 9, 9, 9};
  for (int i = 0; i < 50; ++i)
  {
    c.sendChannelData(0x4000, odd);
    auto got = peer.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, odd);
    peer.sendTo({asio::ip::make_address("127.0.0.1"), relayed.port()}, odd);
    auto data = c.recv();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 12u); // padded to 4, as over TCP
    auto cd = stun::parseChannelData(*data);
    ASSERT_TRUE(cd);
    EXPECT_EQ(Bytes(cd->payload.begin(), cd->payload.end()), odd);
  }
  EXPECT_TRUE(relay.server->Close().has_value());
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_FALSE(bindUdp(relayed.port(), 2s));
}

// A client handed over after Close is closed at once.
TEST(RelayTls, HandOverAfterCloseIsRefused)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  TlsFront front(*relay.server);
  EXPECT_TRUE(relay.server->Close().has_value());
  TurnClient c(front.port(), OverTls{});
  c.sendRaw(c.build(M::Binding, stun::Class::Request, {}, false));
  EXPECT_TRUE(c.closedWithin(2s));
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayFlow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tcp" : "Udp"; });

TEST(RelaySockets, ReservedPortServesAnotherTransportAndExpiredPortsClose)
{
  Options opt;
  opt.defaultLifetime = 300ms;
  opt.maxLifetime = 300ms;
  opt.sweepInterval = 50ms;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  const std::uint8_t evenR1[] = {0x80};
  TurnClient rtp(relay.port, false);
  rtp.challenge();
  Reply m(rtp.request(M::Allocate, [&](stun::Builder& b) {
    TurnClient::udpTransport(b);
    b.add(stun::attr::EvenPort, evenR1);
  }));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->cls(), stun::Class::Success);
  const auto port = m->xorAddress(stun::attr::XorRelayedAddress)->port();
  EXPECT_EQ(port % 2, 0);
  const auto* tok = m->find(stun::attr::ReservationToken);
  ASSERT_NE(tok, nullptr);
  const Bytes token(m->value(*tok).begin(), m->value(*tok).end());
  TurnClient rtcp(relay.port, true);
  rtcp.challenge();
  Reply second(rtcp.request(M::Allocate, [&](stun::Builder& b) {
    TurnClient::udpTransport(b);
    b.add(stun::attr::ReservationToken, token);
  }));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->cls(), stun::Class::Success);
  EXPECT_EQ(second->xorAddress(stun::attr::XorRelayedAddress)->port(), port + 1);

  // The sweep closes both relayed ports once their lifetime has passed.
  for (auto p : {port, static_cast<std::uint16_t>(port + 1)})
  {
    const auto ec = bindUdp(p, 3s);
    EXPECT_FALSE(ec) << p << ": " << ec.message();
  }
}

TEST(RelaySockets, RelayToRelayOnOneServer)
{
  Relay relay;
  ASSERT_TRUE(relay.server);
  TurnClient a(relay.port, false), b(relay.port, true);
  const auto ra = a.allocate(), rb = b.allocate();
  ASSERT_NE(ra.port(), 0);
  ASSERT_NE(rb.port(), 0);
  // Each names the other's relayed address, which is on the relay's own IP.
  ASSERT_EQ(errorOf(a.request(M::CreatePermission, peerAttr(rb))), std::nullopt);
  ASSERT_EQ(errorOf(b.request(M::ChannelBind, channelAttrs(0x4000, ra))), std::nullopt);
  EXPECT_EQ(errorOf(a.request(M::CreatePermission, peerAttr({rb.address(), relay.port}))), 403);
  const Bytes hello = {'h', 'e', 'y'};
  a.sendRaw(a.build(
      M::Send, stun::Class::Indication,
      [&](stun::Builder& m) {
        m.addXorAddress(stun::attr::XorPeerAddress, rb);
        m.add(stun::attr::Data, hello);
      },
      false));
  const auto got = b.recv();
  ASSERT_TRUE(got);
  const auto cd = stun::parseChannelData(*got);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4000);
  EXPECT_EQ(Bytes(cd->payload.begin(), cd->payload.end()), hello);
}

// Several UDP sockets share the port, one per thread: every client must keep
// meeting the allocation it made, whichever socket the kernel gave it.
TEST(RelaySockets, ManyUdpClientsEachKeepTheirAllocation)
{
  Options opt;
  opt.threads = 4;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  Peer peer;
  std::vector<std::unique_ptr<TurnClient>> clients;
  std::vector<udp::endpoint> relayed;
  for (int i = 0; i < 24; ++i)
  {
    clients.push_back(std::make_unique<TurnClient>(relay.port, false));
    relayed.push_back(clients.back()->allocate());
    ASSERT_NE(relayed.back().port(), 0) << i;
  }
  for (std::size_t i = 0; i < clients.size(); ++i)
  {
    TurnClient& c = *clients[i];
    ASSERT_EQ(errorOf(c.request(M::ChannelBind, channelAttrs(0x4000, peer.endpoint()))), std::nullopt) << i;
    c.sendChannelData(0x4000, {static_cast<std::uint8_t>(i)});
    const auto got = peer.recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, Bytes{static_cast<std::uint8_t>(i)});
    peer.sendTo({boost::asio::ip::make_address("127.0.0.1"), relayed[i].port()}, {7, 7});
    const auto back = c.recv();
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->size(), 6u) << i;
  }
}

TEST(RelaySockets, DontFragmentIsSetOnTheSocket)
{
  boost::asio::io_context io;
  udp::socket s(io, udp::v4());
  for (const bool on : {true, false, true})
  {
    ASSERT_TRUE(hub::turn::setDontFragment(s.native_handle(), on));
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
    EXPECT_EQ(v, on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
  }
}

TEST(RelayTcp, IdleAndHalfSentConnectionsAreClosed)
{
  Options opt;
  opt.tcpIdle = 600ms;
  opt.tcpPartialFrame = 200ms;
  opt.sweepInterval = 50ms;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  // A header announcing 65,532 bytes that never come.
  const Bytes header = {0x00, 0x01, 0xFF, 0xFC, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                        3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  struct Case
  {
    const char* name;
    bool allocate;
    bool partial;
    bool closedBy400ms;
    bool closedBy1500ms;
  };
  const Case cases[] = {
      {"idle, no allocation", false, false, false, true},
      {"inside a frame", false, true, true, true},
      {"inside a frame, with an allocation", true, true, true, true},
      {"holding an allocation", true, false, false, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    TurnClient client(relay.port, true);
    if (c.allocate)
      client.allocate();
    if (c.partial)
      client.sendRaw(header);
    const bool early = client.closedWithin(400ms);
    EXPECT_EQ(early, c.closedBy400ms);
    EXPECT_EQ(early || client.closedWithin(1100ms), c.closedBy1500ms);
  }
}

// Restores the descriptor limit and closes the filler descriptors, however
// the test ends.
struct Starvation
{
  rlimit saved{};
  std::vector<int> fillers;

  ~Starvation()
  {
    for (int fd : fillers)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
};

TEST(RelayTcp, AcceptBacksOffWhenDescriptorsRunOut)
{
  // The log's writer thread starts with the first line queued; started while
  // descriptors are out, UBSan's vptr check of its start (below) fails.
  hub::common::logLine("relay test: the descriptors run out next");
  hub::common::flushLog();
  hub::test::LogCapture log;
  Starvation st;
  Options opt;
  opt.maxDescriptors = 1 << 20; // the process limit, not the relay's budget, runs out here
  opt.acceptBackoff = 100ms;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);

  // The starved client's socket exists before the descriptors run out;
  // connecting takes none.
  boost::asio::io_context io;
  tcp::socket starved(io);
  starved.open(tcp::v4());
  std::array<std::uint8_t, 64> req;
  stun::Builder b(req, stun::messageType(M::Binding, stun::Class::Request), randomTid());
  const auto answered = [&](std::chrono::milliseconds wait) {
    boost::system::error_code ec;
    boost::asio::write(starved, boost::asio::buffer(b.bytes().data(), b.bytes().size()), ec);
    if (ec || !readable(starved.native_handle(), wait))
      return false;
    std::array<std::uint8_t, 512> in;
    return starved.read_some(boost::asio::buffer(in), ec) > 0 && !ec;
  };

  // UBSan's vptr check probes an object's memory through a pipe the first
  // time it meets a type, and without descriptors that probe fails and reads
  // as an invalid object: the relay's message for the failed accept must meet
  // the error category now, while descriptors are left (and the log's writer
  // must be running, above).
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &st.saved), 0);
  rlimit low = st.saved;
  low.rlim_cur = std::min<rlim_t>(low.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
    st.fillers.push_back(fd);
  ASSERT_FALSE(st.fillers.empty());

  starved.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port});
  // The connection waits in the backlog: accept fails, and says so once
  // however often it retries.
  EXPECT_FALSE(answered(1000ms));
  const auto during = log.lines();
  ASSERT_EQ(during.size(), 1u) << (during.empty() ? "" : during.back());
  EXPECT_NE(during[0].find("relay: tcp accept: "), std::string::npos) << during[0];
  EXPECT_NE(during[0].find("pausing new connections"), std::string::npos) << during[0];

  // A descriptor comes free: the next retry takes the connection.
  ::close(st.fillers.back());
  st.fillers.pop_back();
  EXPECT_TRUE(answered(2000ms));
}

TEST(RelayTcp, ConnectionsPerSourceAreCapped)
{
  Options opt;
  opt.tcpPerSource = 3;
  Relay relay(opt);
  ASSERT_TRUE(relay.server);
  std::vector<std::unique_ptr<TurnClient>> held;
  for (int i = 0; i < 3; ++i)
  {
    held.push_back(std::make_unique<TurnClient>(relay.port, true));
    EXPECT_FALSE(held.back()->request(M::Binding, {}, false).empty()) << i;
  }
  TurnClient over(relay.port, true);
  EXPECT_TRUE(over.request(M::Binding, {}, false).empty());
  // A place given back is free again.
  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline)
  {
    TurnClient again(relay.port, true);
    answered = !again.request(M::Binding, {}, false).empty();
  }
  EXPECT_TRUE(answered);
}

TEST(RelayLifecycle, CreateRefusesUnusableSettings)
{
  auto ioc = std::make_shared<boost::asio::io_context>();
  auto make = [&](boost::asio::ip::address relayAddr, bool open) {
    udp::socket u(*ioc);
    tcp::acceptor t(*ioc);
    if (open)
    {
      u.open(udp::v4());
      t.open(tcp::v4());
    }
    return hub::turn::NewServer(ioc, std::move(u), std::move(t),
                                {relayAddr, boost::asio::ip::make_address("0.0.0.0")}, testRealm, testAuth);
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
  TurnClient u(relay.port, false);
  TurnClient t(relay.port, true);
  const auto relayedU = u.allocate();
  const auto relayedT = t.allocate();

  EXPECT_TRUE(relay.server->Close().has_value());
  EXPECT_TRUE(relay.server->Close().has_value());

  // Every port the relay held can be bound again, and the TCP client sees
  // its connection end.
  for (auto port : {relay.port, relayedU.port(), relayedT.port()})
  {
    const auto ec = bindUdp(port);
    EXPECT_FALSE(ec) << port << ": " << ec.message();
  }
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  tcp::acceptor a(io, tcp::v4());
  // Connections the relay closed may linger in TIME_WAIT on this port.
  a.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  a.bind({loopback, relay.port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(t.recv(500ms));
}

} // namespace
