/*
 * Starts a provider with its embedded relay on real sockets and checks the errors, the log line,
 * the advertised URLs and the release of ports. turnConfig supplies a complete configuration and
 * each test changes what it needs, so a failure points at that change. Settings are checked first,
 * then the UDP port is taken, then the TCP port of the same number, and a failure at any step must
 * give back what was opened before. The last table checks the way back: which usernames the relay
 * accepts and what key it derives from them.
 */
#include "ice/ice.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>

using hub::ice::Config;
using hub::ice::passwordFor;
using hub::ice::Provider;
using hub::test::LogCapture;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

namespace {

// With the default TTL of 43200 s, credentials made at this time expire at 1700043200, the number
// expected in the usernames below.
constexpr std::int64_t fixedNow = 1700000000;

Provider::Clock fixedClock(std::int64_t secs)
{
  return [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
}

// The descriptors this process has open, to see that a failed start leaves none behind.
std::size_t openDescriptors()
{
  // Iterating the directory opens a descriptor of its own, which is counted too. It is there in
  // every call, so it cancels out when two counts are compared.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Tries the port on all IPv4 addresses. The socket closes on return, so the probe itself does not
// keep the port.
bool udpBindable(unsigned short port)
{
  boost::asio::io_context ioc;
  ip::udp::socket u(ioc);
  boost::system::error_code ec;
  u.open(ip::udp::v4(), ec);
  u.bind(ip::udp::endpoint(ip::udp::v4(), port), ec);
  return !ec;
}

Config turnConfig(std::int64_t port)
{
  Config cfg;
  cfg.TURNEnabled = true;
  cfg.PublicIP = "203.0.113.5";
  cfg.Secret = "shared";
  cfg.Port = port;
  cfg.RelayContext = std::make_shared<boost::asio::io_context>();
  return cfg;
}

} // namespace

TEST(StartTurn, ConfigurationErrorsComeBeforeAnySocket)
{
  struct Case
  {
    std::string publicIP;
    std::string secret;
    std::string want;
  };
  // The public IP is checked before the secret, so the row with both missing reports the IP. The
  // address must be a bare literal: a host name, a port, a leading zero, a space or a zone is
  // refused. Quotes and newlines are escaped in the message, which keeps it on one line. An IPv6
  // address is well formed but gets a reason of its own.
  const Case cases[] = {
      {"", "s", "ice: embedded TURN requires a public IP (--turn-public-ip)"},
      {"", "", "ice: embedded TURN requires a public IP (--turn-public-ip)"},
      {"203.0.113.5", "", "ice: embedded TURN requires a shared secret"},
      {"turn.example.com", "s", "ice: invalid --turn-public-ip \"turn.example.com\""},
      {"203.0.113.5:3478", "s", "ice: invalid --turn-public-ip \"203.0.113.5:3478\""},
      {"203.0.113.05", "s", "ice: invalid --turn-public-ip \"203.0.113.05\""},
      {" 203.0.113.5", "s", "ice: invalid --turn-public-ip \" 203.0.113.5\""},
      {"fe80::1%eth0", "s", "ice: invalid --turn-public-ip \"fe80::1%eth0\""},
      {"a\"b\n", "s", "ice: invalid --turn-public-ip \"a\\\"b\\n\""},
      {"2001:db8::1", "s", "ice: invalid --turn-public-ip \"2001:db8::1\": the embedded relay is IPv4 only"},
  };
  for (const auto& c : cases)
  {
    Config cfg = turnConfig(0);
    // Any free port will do, so a port in use cannot be the cause of the failure.
    cfg.AnyPort = true;
    cfg.PublicIP = c.publicIP;
    cfg.Secret = c.secret;
    // Counted after the configuration is built, because its io_context may hold descriptors of its
    // own that are not part of the attempt.
    const auto before = openDescriptors();
    auto p = hub::ice::New(cfg);
    ASSERT_FALSE(p.has_value()) << c.publicIP;
    EXPECT_EQ(p.error().text(), c.want);
    EXPECT_EQ(openDescriptors(), before) << c.publicIP;
  }
}

TEST(StartTurn, UdpPortTaken)
{
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free number, which this socket then holds for the whole test.
  ip::udp::socket holder(ioc, ip::udp::endpoint(ip::udp::v4(), 0));
  const auto port = holder.local_endpoint().port();
  auto p = hub::ice::New(turnConfig(port));
  ASSERT_FALSE(p.has_value());
  const std::string addr = "0.0.0.0:" + std::to_string(port);
  EXPECT_EQ(p.error().text(),
            "ice: TURN udp listen " + addr + ": listen udp4 " + addr + ": bind: address already in use");
  ASSERT_NE(p.error().cause(), nullptr);
  // The cause is the inner error alone. The outer text puts the protocol and address of the failed
  // step in front of it.
  EXPECT_EQ(p.error().cause()->text(), "listen udp4 " + addr + ": bind: address already in use");
}

TEST(StartTurn, TcpPortTakenReleasesUdp)
{
  boost::asio::io_context ioc;
  ip::tcp::acceptor holder(ioc, ip::tcp::endpoint(ip::tcp::v4(), 0)); // listening, so bind fails
  const unsigned short port = holder.local_endpoint().port();
  // The UDP half must be free beforehand, since it is bound first: if it were taken, the error
  // would be about UDP and the TCP path would not be reached.
  ASSERT_TRUE(udpBindable(port));
  auto p = hub::ice::New(turnConfig(port));
  ASSERT_FALSE(p.has_value());
  const std::string addr = "0.0.0.0:" + std::to_string(port);
  EXPECT_EQ(p.error().text(),
            "ice: TURN tcp listen " + addr + ": listen tcp4 " + addr + ": bind: address already in use");
  // By the time TCP failed the UDP port was already bound, so being able to bind it again shows
  // that the failed start closed it.
  EXPECT_TRUE(udpBindable(port));
}

TEST(StartTurn, BadPortOrListenAddress)
{
  // 70000 does not fit in 16 bits and must be refused, not cut down to 70000 - 65536 = 4464. A
  // negative port is not taken for an unset one either, and both messages show the number as
  // given.
  Config cfg = turnConfig(70000);
  auto p = hub::ice::New(cfg);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "ice: TURN udp listen 0.0.0.0:70000: listen udp4 0.0.0.0:70000: invalid port");
  cfg = turnConfig(-2);
  p = hub::ice::New(cfg);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "ice: TURN udp listen 0.0.0.0:-2: listen udp4 0.0.0.0:-2: invalid port");
}

TEST(StartTurn, RunsLogsAndAdvertisesAfterTheOtherSources)
{
  // Capturing starts before the provider is made, because the line looked for is logged during the
  // start.
  LogCapture log;
  // Any port: the one picked is the one logged and advertised.
  Config cfg = turnConfig(0);
  // Port 0 by itself would mean the default port.
  cfg.AnyPort = true;
  cfg.STUN = {"stun:s.example:19302"};
  cfg.External = {{{"turn:ext.example"}, "u", "p"}};
  auto made = hub::ice::New(cfg, fixedClock(fixedNow));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto p = *made;
  // The configuration now holds the number actually bound, not the 0 that was passed in.
  const auto port = static_cast<unsigned short>(p->config().Port);
  ASSERT_NE(port, 0);
  {
    // TCP too, on the same number.
    boost::asio::io_context ioc;
    ip::tcp::socket probe(ioc);
    boost::system::error_code ec;
    // The relay listens on all addresses, so loopback reaches it although it advertises a public
    // IP.
    probe.connect({ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(p->TURNEnabled());
  EXPECT_FALSE(udpBindable(port)); // the relay holds it

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Quillbrook hub: embedded TURN/STUN relay on 0.0.0.0:" + std::to_string(port) +
                          " (udp+tcp), advertising 203.0.113.5:" + std::to_string(port)),
            std::string::npos)
      << lines[0];

  auto list = p->Servers("W");
  // Plain STUN servers come first, then the external entries, then the provider's own relay, whose
  // two transports share one entry and one pair of credentials.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].URLs, std::vector<std::string>{"stun:s.example:19302"});
  EXPECT_EQ(list[1].URLs, std::vector<std::string>{"turn:ext.example"});
  const std::string ps = std::to_string(port);
  EXPECT_EQ(list[2].URLs, (std::vector<std::string>{"turn:203.0.113.5:" + ps + "?transport=udp",
                                                    "turn:203.0.113.5:" + ps + "?transport=tcp"}));
  EXPECT_EQ(list[2].Username, "1700043200:W");
  EXPECT_EQ(list[2].Credential, passwordFor("shared", "1700043200:W"));
  // What the list hands out, the relay's check takes back.
  EXPECT_EQ(p->authenticate(list[2].Username, "quillbrook"),
            hub::turn::longTermKey(list[2].Username, "quillbrook", list[2].Credential));

  EXPECT_TRUE(p->Close().has_value());
  EXPECT_TRUE(p->Close().has_value());
  // Only after Close can the port be bound again; the same probe failed while the relay was
  // running.
  EXPECT_TRUE(udpBindable(port));
}

// TURN over TLS on the HTTPS port is a third URL of the same entry, after
// the two plain ones, under the same credentials.
TEST(StartTurn, TlsNameAddsATurnsUrlLast)
{
  LogCapture log;
  Config cfg = turnConfig(0);
  cfg.TLSHost = "turn.example";
  cfg.TLSPort = 8443;
  auto made = hub::ice::New(cfg, fixedClock(fixedNow));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const auto port = static_cast<unsigned short>((*made)->config().Port);
  // The empty wallet leaves the username as the bare expiry time, without a colon.
  auto list = (*made)->Servers("");
  ASSERT_EQ(list.size(), 1u);
  const std::string ps = std::to_string(port);
  EXPECT_EQ(list[0].URLs, (std::vector<std::string>{"turn:203.0.113.5:" + ps + "?transport=udp",
                                                    "turn:203.0.113.5:" + ps + "?transport=tcp",
                                                    "turns:turn.example:8443?transport=tcp"}));
  EXPECT_EQ(list[0].Username, "1700043200");
  // A named port stands; without one the URL follows the listener's.
  (*made)->SetBoundTLSPort(4443);
  EXPECT_EQ((*made)->Servers("")[0].URLs[2], "turns:turn.example:8443?transport=tcp");
  // The second provider asks for the same port, so the first has to release it before the next
  // New.
  EXPECT_TRUE((*made)->Close().has_value());
  cfg.TLSPort = 0;
  made = hub::ice::New(cfg, fixedClock(fixedNow));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  (*made)->SetBoundTLSPort(4443);
  EXPECT_EQ((*made)->Servers("")[0].URLs[2], "turns:turn.example:4443?transport=tcp");
  EXPECT_TRUE((*made)->Close().has_value());
}

TEST(Authenticate, UsernameTable)
{
  Config cfg;
  cfg.Secret = "shared";
  // The relay is off here, since checking a username takes only the secret and the clock.
  auto made = hub::ice::New(cfg, fixedClock(fixedNow));
  ASSERT_TRUE(made.has_value());
  const auto& p = *made;
  const std::string now = std::to_string(fixedNow);
  struct Case
  {
    std::string username;
    bool accepted;
  };
  // The part before the first colon is read as a signed 64-bit decimal and accepted if it is not
  // before the current second. A plus sign and leading zeros are allowed, spaces and letters are
  // not. "5" reads well but is long past, while 9223372036854775807 is the largest value that fits
  // and one more is refused instead of wrapping round.
  const Case cases[] = {
      {now, true},                                     // equal to the current second
      {std::to_string(fixedNow - 1), false},           // one second past
      {std::to_string(fixedNow + 43200) + ":W", true}, // future, with wallet
      {now + ":", true},
      {now + ":a:b", true}, // only the first colon cuts
      {"+" + now, true},
      {"+" + std::to_string(fixedNow - 1), false},
      {"-5", false},
      {"-5:W", false},
      {"5", false},
      {"12a", false},
      {now + "a:W", false},
      {" " + now, false},
      {"", false},
      {":W", false},
      {"+", false},
      {"-", false},
      {"W", false},
      {"9223372036854775807", true},
      {"9223372036854775808", false}, // overflow
      {"99999999999999999999:W", false},
      {"-9223372036854775808", false}, // reads, but long past
      {"00" + now, true},
  };
  for (const auto& c : cases)
  {
    auto key = p->authenticate(c.username, "Realm");
    EXPECT_EQ(key.has_value(), c.accepted) << '"' << c.username << '"';
    if (key)
    {
      // The whole username and the realm as given go into the key.
      EXPECT_EQ(*key, hub::turn::longTermKey(c.username, "Realm", passwordFor("shared", c.username)));
    }
  }
}
