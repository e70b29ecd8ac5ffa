// coturn's own client tools against our relay, run as black boxes: the relay
// alone (turn_server_main) and, once it starts one, the hub with --turn.

#include "support/certificate.hpp"
#include "support/child_process.hpp"
#include "support/ci.hpp"
#include "support/hub_log.hpp"
#include "turn_fixture.hpp"

#include "ice/ice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <unistd.h>

namespace {

using namespace turntest;
using hub::test::ChildProcess;
using namespace std::chrono_literals;
using M = stun::Method;
using hub::ice::passwordFor;

// Both server kinds are started with this value, as --secret or as --token, and the tests derive
// every accepted password from it.
constexpr const char* interopSecret = "interop-secret";

// Looks in two fixed directories and not along PATH, so a tool installed elsewhere counts as
// absent.
bool haveTool(const char* name)
{
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
    if (std::filesystem::exists(std::string(dir) + name))
      return true;
  return false;
}

// The Unix time `d` from now, in decimal. A negative `d` gives a moment already past, which is how
// the expired username is made.
std::string expiryIn(std::chrono::seconds d)
{
  return std::to_string(static_cast<long long>(std::time(nullptr)) + d.count());
}

// Picks the program that provides the relay. Target's constructor branches on it, and it names the
// test instances.
enum class Kind
{
  Relay,
  Hub
};

// One running server under test, on ports it picked itself and named.
struct Target
{
  std::unique_ptr<ChildProcess> proc;
  // Stays 0 until the server has named its port, so 0 means that it did not start.
  std::uint16_t port = 0;

  // A constructor cannot use gtest's ASSERT macros, which return a value expression. Failures are
  // therefore recorded without stopping the test and leave `port` at 0, which START_TARGET then
  // turns into a stop.
  Target(Kind kind, const std::string& publicIp)
  {
    if (kind == Kind::Relay)
    {
      proc = std::make_unique<ChildProcess>(
          std::vector<std::string>{TURN_SERVER_MAIN, "--secret", interopSecret, "--public-ip", publicIp});
      // Waits for the newline and not just for "ready ", so that a port number arriving in two
      // pieces is not cut short. With "ready 40123\n", substr(6) drops the word and stoi stops at
      // the newline, giving 40123.
      if (proc->readUntil([&] { return proc->out().find('\n') != std::string::npos; }, 5s) &&
          proc->out().starts_with("ready "))
        port = static_cast<std::uint16_t>(std::stoi(proc->out().substr(6)));
    }
    else
    {
      // Returning early here leaves `proc` null and `port` 0, and skips the "did not start"
      // failure below, which would only repeat this one.
      const char* hub = std::getenv("HUB_BINARY");
      if (hub == nullptr || !std::filesystem::exists(hub))
      {
        ADD_FAILURE() << "HUB_BINARY is not set";
        return;
      }
      proc = std::make_unique<ChildProcess>(
          std::vector<std::string>{hub, "--addr", "127.0.0.1:0", "--turn", "--turn-public-ip", publicIp,
                                   "--turn-port", "0", "--token", interopSecret});
      const char* relayLine = "embedded TURN/STUN relay on ";
      // loggedPort gives 0 as long as the line has not been found in the hub's stderr, so the wait
      // ends as soon as there is a port to read.
      if (proc->readUntil([&] { return hub::test::loggedPort(proc->err(), relayLine) != 0; }, 10s))
        port = static_cast<std::uint16_t>(hub::test::loggedPort(proc->err(), relayLine));
    }
    if (port == 0)
      ADD_FAILURE() << "server did not start: " << (proc ? proc->output() : "");
  }
};

class Interop : public ::testing::TestWithParam<Kind>
{
protected:
  void SetUp() override
  {
    if (!haveTool("turnutils_uclient") || !haveTool("turnutils_stunclient"))
      HUB_SKIP("coturn's client tools are not installed");
  }

  // Runs a tool to its end and returns what it printed. The checks are EXPECTs because ASSERT
  // cannot be used in a function that returns a value. The exit status is not looked at: callers
  // judge a run by its text.
  static std::string run(const std::vector<std::string>& argv, std::chrono::seconds limit = 30s)
  {
    ChildProcess p(argv);
    EXPECT_TRUE(p.started());
    EXPECT_TRUE(p.waitExit(limit)) << "still running after " << limit.count() << "s";
    return p.output();
  }

  // `extra` follows the defaults, so an option repeated there, such as "-n 5" after "-n 50", takes
  // effect as the later one. The server address has to stay the last argument.
  static std::vector<std::string> uclient(std::uint16_t port, std::vector<std::string> extra)
  {
    std::vector<std::string> argv = {"turnutils_uclient", "-y", "-n", "50", "-m", "2", "-l", "120", "-p",
                                     std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    return argv;
  }
};

// A macro and not a function, because ASSERT_NE has to return from the test body itself; inside a
// helper it would leave only the helper. It also declares the Target in the test's own scope,
// which keeps the server alive until the test ends.
#define START_TARGET(name, ip)                                                                               \
  Target name(GetParam(), ip);                                                                               \
  ASSERT_NE(name.port, 0)

TEST_P(Interop, StunClientBinding)
{
  START_TARGET(t, "127.0.0.1");
  const auto out = run({"turnutils_stunclient", "-p", std::to_string(t.port), "127.0.0.1"});
  // The match stops at the colon because the client's own port is picked by the kernel and differs
  // from run to run.
  EXPECT_NE(out.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << out;
}

TEST_P(Interop, UclientRelaysWithoutLoss)
{
  START_TARGET(t, "127.0.0.1");
  // Both passes use the same server, so the TCP run also shows that it still serves after the UDP
  // clients have come and gone.
  for (const bool tcpMode : {false, true})
  {
    SCOPED_TRACE(tcpMode ? "tcp" : "udp");
    // Given the secret by -W, the tool mints its own time-limited username and password.
    std::vector<std::string> extra = {"-W", interopSecret};
    if (tcpMode)
      extra.push_back("-t");
    const auto out = run(uclient(t.port, extra));
    // -m 2 makes two pairs, so four clients sending 50 messages each: 4 * 50 = 200.
    EXPECT_NE(out.find("tot_send_msgs=200, tot_recv_msgs=200"), std::string::npos) << out;
    EXPECT_NE(out.find("Total lost packets 0 (0.000000%)"), std::string::npos) << out;
  }
}

TEST_P(Interop, UclientCredentialsRefusedOrAccepted)
{
  START_TARGET(t, "127.0.0.1");
  // The part after the colon is the same in both names, so only the time before it separates the
  // accepted row from the expired one.
  const std::string future = expiryIn(1h) + ":wallet";
  const std::string past = expiryIn(-1h) + ":wallet";
  struct Case
  {
    const char* name;
    std::vector<std::string> creds;
    bool accepted;
  };
  // In the last two rows the password matches its username under the right secret, so only the
  // username itself can be the reason for refusal. The second row is the reverse: the tool builds
  // the username, and only the secret is wrong.
  const Case cases[] = {
      {"minted with the secret", {"-u", future, "-w", passwordFor(interopSecret, future)}, true},
      {"wrong secret", {"-W", "not-the-secret"}, false},
      {"expired username", {"-u", past, "-w", passwordFor(interopSecret, past)}, false},
      {"no number", {"-u", "alice:wallet", "-w", passwordFor(interopSecret, "alice:wallet")}, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto extra = c.creds;
    // Five messages from one pair are enough here, as the question is whether the credentials are
    // taken and not how much gets through.
    extra.insert(extra.end(), {"-n", "5", "-m", "1"});
    const auto out = run(uclient(t.port, extra));
    if (c.accepted)
    {
      EXPECT_NE(out.find("Total lost packets 0 (0.000000%)"), std::string::npos) << out;
    }
    else
    {
      // Bad credentials are answered with 400, not with the 401 that opens the challenge. The
      // missing loss summary shows that the client gave up before relaying anything.
      EXPECT_NE(out.find("error 400"), std::string::npos) << out;
      EXPECT_EQ(out.find("Total lost packets"), std::string::npos) << out;
    }
  }
}

TEST_P(Interop, ChallengeAnswers)
{
  START_TARGET(t, "127.0.0.1");
  // This username is the bare expiry time with no colon part; the successful Allocate at the end
  // shows that this form is accepted too.
  const std::string user = expiryIn(1h);
  TurnClient c(t.port, false, user, passwordFor(interopSecret, user));

  // The first request carries no credentials. Its 401 supplies the nonce that the authenticated
  // requests below depend on.
  Reply first(c.request(M::Allocate, TurnClient::udpTransport, false));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->errorCode(), 401);
  EXPECT_EQ(first->text(stun::attr::Realm), "quillbrook");
  c.nonce() = std::string(first->text(stun::attr::Nonce).value_or(""));

  const std::string nonce = c.nonce();
  // Replaces the first 16 characters and keeps the rest, so the length stays the same. The nonce
  // must have at least 16 characters, or substr throws.
  c.nonce() = "0000000000000000" + nonce.substr(16);
  Reply stale(c.request(M::Allocate, TurnClient::udpTransport));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->errorCode(), 438);
  EXPECT_TRUE(stale->text(stun::attr::Nonce));
  EXPECT_EQ(stale->text(stun::attr::Realm), "quillbrook");
  // Puts the good nonce back, so that the refusals below cannot be put down to a stale one.
  c.nonce() = nonce;

  // Credentials are switched off in the call and added by hand, leaving out only the username.
  // That must give 400 and not a new challenge.
  EXPECT_EQ(errorOf(c.request(
                M::Allocate,
                [&](stun::Builder& b) {
                  TurnClient::udpTransport(b);
                  b.addText(stun::attr::Realm, testRealm);
                  b.addText(stun::attr::Nonce, nonce);
                  // Message integrity covers just the attributes written before it, so it has to
                  // be added last.
                  b.addIntegrity(c.key());
                },
                false)),
            400);
  c.pass() = "wrong";
  EXPECT_EQ(errorOf(c.request(M::Allocate, TurnClient::udpTransport)), 400);
  c.pass() = passwordFor(interopSecret, user);
  // Also shows that none of the refused requests left an allocation behind: a second Allocate from
  // the same client address would be answered with 437.
  Reply ok(c.request(M::Allocate, TurnClient::udpTransport));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cls(), stun::Class::Success);
  EXPECT_EQ(ok->xorAddress(stun::attr::XorRelayedAddress)->address().to_string(), "127.0.0.1");
}

TEST_P(Interop, DenyListWhenPublicAddressIsNotLoopback)
{
  START_TARGET(t, "203.0.113.5");
  const std::string user = expiryIn(1h);
  TurnClient c(t.port, false, user, passwordFor(interopSecret, user));
  // Without an allocation CreatePermission is answered with 437, and the 403 expected below would
  // never be reached.
  c.allocate();
  for (const char* peer : {"169.254.169.254", "::ffff:127.0.0.1", "127.0.0.1"})
  {
    const udp::endpoint ep(boost::asio::ip::make_address(peer), 80);
    EXPECT_EQ(errorOf(c.request(M::CreatePermission,
                                [&](stun::Builder& b) { b.addXorAddress(stun::attr::XorPeerAddress, ep); })),
              403)
        << peer;
  }
}

// GET /healthz on a fresh connection; true when "ok" came back within `wait`.
bool healthz(std::uint16_t port, std::chrono::milliseconds wait)
{
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec)
    return false;
  // "Connection: close" makes the server end the stream after its answer. That end of file sets
  // `ec` and is the normal way out of the read loop.
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req), ec);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ec)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(s.native_handle(), left))
      break;
    std::array<char, 1024> buf;
    const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  // The body must be exactly "ok" directly after the blank line; an "ok" inside a header does not
  // count.
  return got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\nok");
}

// The relay takes only its share of a small descriptor limit, so however
// many connections a client throws at it, the hub still answers /healthz.
TEST(HubDescriptors, HealthzAnswersWhileTheRelayIsFlooded)
{
  const char* hub = std::getenv("HUB_BINARY");
  ASSERT_TRUE(hub != nullptr && std::filesystem::exists(hub)) << "HUB_BINARY is not set";
  // The shell lowers the limit and then replaces itself with the hub, so the hub inherits the
  // limit and is the very process that `p` controls. Arguments after the script become $0, the
  // hub's path, and $@, its options.
  ChildProcess p({"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", hub, "--addr", "127.0.0.1:0", "--turn",
                  "--turn-public-ip", "127.0.0.1", "--turn-port", "0", "--token", interopSecret, "--stun="});
  ASSERT_TRUE(p.waitFor("file descriptor limit 64\n", 15s)) << p.output();
  const auto http = static_cast<std::uint16_t>(hub::test::loggedPort(p.err(), "signaling on "));
  const auto relay =
      static_cast<std::uint16_t>(hub::test::loggedPort(p.err(), "embedded TURN/STUN relay on "));
  ASSERT_NE(http, 0) << p.output();
  ASSERT_NE(relay, 0) << p.output();
  bool up = false;
  // The hub has to answer once before the flood starts, so that a failure later can be blamed on
  // the flood.
  for (int i = 0; i < 100 && !up; ++i)
  {
    up = healthz(http, 1s);
    if (!up)
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << p.output();

  boost::asio::io_context io;
  std::vector<tcp::socket> flood;
  // Idle connections and connections stuck inside a frame, far more than 64.
  const std::uint8_t header[] = {0x00, 0x01, 0xFF, 0xFC, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                 3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  // Even turns send the header and nothing more, odd turns send nothing: 75 attempts of each sort.
  for (int i = 0; i < 150; ++i)
  {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), relay}, ec);
    if (ec)
      continue; // the backlog is full: that is the point
    if (i % 2 == 0)
      boost::asio::write(s, boost::asio::buffer(header), ec);
    // Holding the socket here keeps the connection open; otherwise it would close at the end of
    // this turn.
    flood.push_back(std::move(s));
  }
  // The kernel completes connections in the listen backlog before the relay accepts them, so the
  // client can hold more of them than the hub has descriptors.
  EXPECT_GT(flood.size(), 64u);
  // Each probe is a new connection, so the hub needs a free descriptor for it every time.
  for (int i = 0; i < 5; ++i)
  {
    EXPECT_TRUE(healthz(http, 1s)) << i << "\n" << p.output();
    std::this_thread::sleep_for(100ms);
  }
  // A fresh relay client is still served once the flood lets go.
  flood.clear();
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Tries again with a fresh client each time, because the relay needs a moment to notice that the
  // flood's connections have closed.
  while (!served && std::chrono::steady_clock::now() < deadline)
  {
    TurnClient c(relay, true);
    served = !c.request(M::Binding, {}, false).empty();
  }
  EXPECT_TRUE(served);
  // Nothing in this floods the log.
  p.waitFor("never printed", 200ms);
  // The start-up line says "relay on", without a colon, and so is not counted here.
  std::size_t relayLines = 0;
  for (std::size_t at = p.output().find("relay:"); at != std::string::npos;
       at = p.output().find("relay:", at + 1))
    ++relayLines;
  EXPECT_LE(relayLines, 2u) << p.output();
}

// The value of one sample in a Prometheus text page, or -1 without one.
double sample(const std::string& page, const std::string& name)
{
  // The newline before and the space after make this match a whole name: "hub_x" does not find
  // "hub_x_total". The same two characters are the 2 added to the offset. Labels must be spelled
  // in the order the page prints them. As a missing sample gives -1, a check for 0 also proves
  // that the sample is there.
  const auto at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(page.substr(at + name.size() + 2));
}

// TURN over TLS shares the hub's HTTPS port: coturn's client relays through
// it without loss while HTTP/1.1 and HTTP/2 go on answering on that port,
// and the relay counts those clients under their own transport.
TEST(HubTurnOverTls, UclientOnTheHttpsPortBesideHttp)
{
  if (!haveTool("turnutils_uclient"))
    HUB_SKIP("coturn's client tools are not installed");
  const char* hub = std::getenv("HUB_BINARY");
  ASSERT_TRUE(hub != nullptr && std::filesystem::exists(hub)) << "HUB_BINARY is not set";
  // The process ID in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("hub-turns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(hub::test::makeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  // Every listener on port 0; the start-up lines say what each got, and the
  // turns: URL follows the HTTPS port.
  ChildProcess p({hub, "--addr", "127.0.0.1:0", "--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                  (dir / "key.pem").string(), "--turn", "--turn-public-ip", "127.0.0.1", "--turn-port", "0",
                  "--turn-tls-host", "turn.example", "--token", interopSecret, "--metrics-addr",
                  "127.0.0.1:0", "--stun="});
  ASSERT_TRUE(p.waitFor("at most", 10s)) << p.output();
  ASSERT_TRUE(p.readUntil([&] { return hub::test::loggedPort(p.err(), "metrics on ") != 0; }, 10s))
      << p.output();
  const auto https = hub::test::loggedPort(p.err(), "signaling on ");
  const auto metricsPort = hub::test::loggedPort(p.err(), "metrics on ");
  ASSERT_NE(https, 0) << p.output();
  const std::string httpsText = std::to_string(https);
  EXPECT_NE(p.output().find("Quillbrook hub: TURN over TLS on 127.0.0.1:" + httpsText +
                            " beside HTTPS (advertising turns:turn.example:" + httpsText +
                            "?transport=tcp)\n"),
            std::string::npos)
      << p.output();

  // -k accepts the self-signed certificate and -s silences the progress meter, so the output can
  // be compared whole. The command passes through a shell, which is why the -w formats below carry
  // their own quotes.
  auto curl = [&](const std::string& flags, const std::string& url) {
    return hub::test::runTool({"sh", "-c", "curl -sk --max-time 5 " + flags + " " + url}).second;
  };
  const std::string base = "https://127.0.0.1:" + httpsText;
  const std::string metricsUrl = "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
  // Two pairs of clients (four allocations), 100 messages each, for several seconds: still
  // relaying while the HTTP requests below are answered.
  ChildProcess uclient({"turnutils_uclient", "-y", "-S", "-t", "-n", "100", "-m", "2", "-l", "120", "-W",
                        interopSecret, "-p", httpsText, "127.0.0.1"});
  // Holds the HTTP requests back until all four allocations exist, so that they really overlap
  // with relaying. Running out of time is not reported here but by the allocation check below.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sample(curl("", metricsUrl), R"(hub_turn_transport_allocations{transport="tls"})") < 4 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(curl("--http1.1", base + "/healthz"), "ok");
  EXPECT_EQ(curl("--http2 -o /dev/null -w '%{http_version}'", base + "/healthz"), "2");
  // This and the /healthz request over HTTP/1.1 are the two "http1" connections counted at the
  // end, so another such request to this port would change that number. The metrics pages come
  // from a different port.
  EXPECT_EQ(curl("--http1.1 -o /dev/null -w '%{http_code}'", base + "/nope"), "404");
  const auto during = curl("", metricsUrl);
  // Four clients, and the probe allocation coturn's client makes first.
  EXPECT_GE(sample(during, R"(hub_turn_transport_allocations{transport="tls"})"), 4) << during;
  EXPECT_EQ(sample(during, R"(hub_turn_transport_allocations{transport="tcp"})"), 0) << during;
  EXPECT_GE(sample(during, R"(hub_turn_connections{transport="tls"})"), 4) << during;
  // A wait of 0 ms only asks whether the clients are still running. Had they ended, the checks
  // above would not have shown both protocols at work together.
  EXPECT_FALSE(uclient.waitExit(0ms)) << "the clients ended too soon";
  ASSERT_TRUE(uclient.waitExit(60s)) << uclient.output();
  // Four clients with 100 messages each: 4 * 100 = 400.
  EXPECT_NE(uclient.output().find("tot_send_msgs=400, tot_recv_msgs=400"), std::string::npos)
      << uclient.output();
  EXPECT_NE(uclient.output().find("Total lost packets 0 (0.000000%)"), std::string::npos) << uclient.output();

  // The clients' leaving reaches the hub a moment after they exit.
  std::string after = curl("", metricsUrl);
  // Polls until no TLS connection is left, at most 100 times. `after` keeps the last page fetched,
  // and all the checks below read that one page.
  for (int i = 0; i < 100 && sample(after, R"(hub_turn_connections{transport="tls"})") != 0; ++i)
  {
    std::this_thread::sleep_for(50ms);
    after = curl("", metricsUrl);
  }
  // One packet to a client for each of the 400 messages received above.
  EXPECT_EQ(sample(after, R"(hub_turn_relayed_packets_total{direction="to_client",transport="tls"})"), 400)
      << after;
  EXPECT_EQ(sample(after, R"(hub_turn_relayed_packets_total{direction="to_client",transport="tcp"})"), 0)
      << after;
  EXPECT_GE(sample(after, R"(hub_turn_connections_total{transport="tls"})"), 4) << after;
  EXPECT_EQ(sample(after, R"(hub_turn_connections{transport="tls"})"), 0) << after;
  EXPECT_EQ(sample(after, R"(hub_turn_connections_total{transport="tcp"})"), 0) << after;
  // The TURN clients are not HTTP connections.
  EXPECT_EQ(sample(after, R"(hub_connections_accepted_total{protocol="http1"})"), 2) << after;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Servers, Interop, ::testing::Values(Kind::Relay, Kind::Hub),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           // gtest appends this to the test name, so it must be unique for each
                           // value and made of letters, digits or underscores.
                           return p.param == Kind::Relay ? "Relay" : "Hub";
                         });

} // namespace
