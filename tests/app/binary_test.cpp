// Runs the built hub as a process: exit statuses, usage, the start-up log for
// several option sets, and serving (plain and TLS) once the log is written.
#include "app/options.hpp"

#include "http/server.hpp"
#include "support/certificate.hpp"
#include "support/child_process.hpp"
#include "startup_lines.hpp"
#include "support/hub_log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hub::test::ChildProcess;
using hub::test::loggedPort;
using hub::test::makeSelfSignedCertificate;
using hub::test::runTool;
using namespace hub::test::startup;

// An unset variable gives an empty string, which SetUp turns into a failure with a clear message.
std::string hubBinary()
{
  const char* p = std::getenv("HUB_BINARY");
  return p != nullptr ? p : "";
}

// The log lines without their date-and-time prefix.
std::vector<std::string> logLines(const std::string& err)
{
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size())
  {
    auto end = err.find('\n', start);
    // A last line without a newline is kept too; start then moves past the end and the loop stops.
    if (end == std::string::npos)
      end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, prefix))
      line = m.suffix();
    else
      line = "[no prefix] " + line;
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Asks /healthz until it answers "ok" or the deadline passes.
bool healthy(int port, bool tls)
{
  std::string url =
      (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port) + "/healthz";
  // The deadline is checked between attempts, so a curl started just before it can stretch the
  // wait to about 20s.
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline)
  {
    // -k accepts the self-signed certificate of the TLS test. The exit status is checked as well
    // as the body, so a transfer that broke off does not count.
    auto [rc, body] = runTool({"curl", "-sk", "--max-time", "5", url});
    if (rc == 0 && body == "ok")
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The embedded relay's lines, "@relay" standing for its port.
const std::string relayOn =
    "Quillbrook hub: embedded TURN/STUN relay on 0.0.0.0:@relay (udp+tcp), advertising "
    "127.0.0.1:@relay";
const std::string iceRelayOn =
    "Quillbrook hub: WebRTC ICE \u2014 embedded TURN relay ON, guaranteed connectivity "
    "(advertising 127.0.0.1:@relay)";
// Expected after the signaling line, whereas relayOn is the first line of the log.
const std::string relayPolicy =
    "Quillbrook hub: TURN relay peer policy: denies 0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 169.254.0.0/16 "
    "172.16.0.0/12 192.0.0.0/24 192.168.0.0/16 198.18.0.0/15 ::1/128 fc00::/7 fe80::/10 and multicast; "
    "127.0.0.1 only at its live relayed ports; allows 127.0.0.0/8";

std::string fileLimitLine()
{
  // Read in this process because the child inherits its limits. capLine raises the soft limit and
  // leaves the hard one alone, so it does not matter which of the two runs first.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return "Quillbrook hub: file descriptor limit " + std::to_string(lim.rlim_max);
}

// The start-up log is complete once its last line is.
bool startUpLogged(const std::string& err)
{
  // The newline is required as well: output arrives in pieces, and a test that stopped the hub on
  // half a line would compare a cut-off cap line.
  const auto at = err.find("connections at once");
  return at != std::string::npos && err.find('\n', at) != std::string::npos;
}

// addr must hold the port really bound, not the 0 asked for, since the hub logs the port it got.
std::string signalingLine(const std::string& addr, bool tls)
{
  return "Quillbrook hub: signaling on " + addr + " (path /ws [" + (tls ? "wss" : "ws") +
         "], health /healthz)";
}

// The last start-up line. The hub raises the soft descriptor limit it
// inherits from this process to the hard one before it works out the cap, so
// this process does the same first.
std::string capLine()
{
  struct rlimit files
  {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // connectionCap works from the limits of the process that calls it, here the test, which is why
  // the raise comes first. The raised limit stays in force afterwards, and hubs started later
  // inherit it.
  return "Quillbrook hub: at most " + std::to_string(hub::http::connectionCap({})) +
         " connections at once (descriptor limit " +
         (files.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(files.rlim_cur)) + ")";
}

// "@ws" and "@wss" stand for the signaling line, "@fd" for the descriptor
// limit line and the connection cap line after it.
std::vector<std::string> expandLines(const std::vector<std::string>& lines, const std::string& addr)
{
  std::vector<std::string> out;
  for (const auto& l : lines)
  {
    if (l == "@ws" || l == "@wss")
    {
      out.push_back(signalingLine(addr, l == "@wss"));
    }
    else if (l == "@fd")
    {
      // One "@fd" becomes two lines, so the result can be longer than the input: {"@ws", "@fd"}
      // gives three lines. Sizes must be compared after expansion.
      out.push_back(fileLimitLine());
      out.push_back(capLine());
    }
    else
    {
      out.push_back(l);
    }
  }
  return out;
}

class HubBinary : public testing::Test
{
protected:
  void SetUp() override
  {
    binary_ = hubBinary();
    // A fatal failure in SetUp keeps the test body from running, so no test tries to start an
    // empty path.
    ASSERT_FALSE(binary_.empty()) << "HUB_BINARY is not set";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("hub-app-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override
  {
    // With an error code a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> argv(std::vector<std::string> args) const
  {
    // The path goes first as the program name, and the usage text is expected to name the hub by
    // it.
    args.insert(args.begin(), binary_);
    return args;
  }

  std::string binary_;
  fs::path dir_;
};

TEST_F(HubBinary, HelpPrintsUsageAndExitsZero)
{
  for (const char* h : {"-h", "--help"})
  {
    // A valid --addr ahead of the help flag must not start anything: the error stream has to equal
    // the usage text exactly, without a single log line.
    ChildProcess c(argv({"--addr", ":1", h}));
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.waitExit(10s), 0) << h;
    EXPECT_EQ(c.err(), hub::app::usage(binary_)) << h;
    EXPECT_EQ(c.out(), "");
  }
}

TEST_F(HubBinary, BadOptionPrintsOneLineAndUsageAndExitsTwo)
{
  // The messages name a flag with one dash even when it was given with two. Status 2 marks a bad
  // command line; options that parse but cannot work together end with 1 in FatalStartUps.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--turn-port", "abc"}, "invalid value \"abc\" for flag -turn-port: parse error"},
      {{"--turn=x"}, "invalid boolean value \"x\" for -turn: parse error"},
      {{"--addr"}, "flag needs an argument: -addr"},
  };
  for (const auto& [args, line] : cases)
  {
    ChildProcess c(argv(args));
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.waitExit(10s), 2) << line;
    EXPECT_EQ(c.err(), line + "\n" + hub::app::usage(binary_));
  }
}

struct StartCase
{
  std::string name;
  std::vector<std::string> args; // --addr is added
  std::vector<std::string> env;
  // The descriptor limit and cap lines are not listed here, as the test appends them to each case.
  std::vector<std::string> lines; // the whole log; "@ws" stands for line 9
};

// Replaces every "@relay" with the relay's port.
std::string withRelayPort(std::string s, int port)
{
  // Each search starts again from the front, which ends because a decimal port cannot contain the
  // mark. The mark is 6 characters long, and relayOn holds it twice.
  for (auto at = s.find("@relay"); at != std::string::npos; at = s.find("@relay"))
    s.replace(at, 6, std::to_string(port));
  return s;
}

TEST_F(HubBinary, StartUpLogThenServes)
{
  // The space in the directory name checks that the log puts the path in quotes.
  fs::path web = dir_ / "dash board";
  fs::create_directories(web);
  const std::string webQuoted = "\"" + web.string() + "\"";
  // The table also fixes how blank values count. A --stun of only commas and spaces equals an
  // empty one, an empty ANTHROPIC_API_KEY equals none, and a wallet of blanks leaves out the
  // Anyone line. One TLS file without the other logs tlsHalf and the hub still serves plain ws.
  // Parsing stops at the first word that is not an option, so after "serve" neither --turn nor
  // --no-wallet-auth has an effect.
  const std::vector<StartCase> cases{
      {"defaults", {}, {}, {walletOn, gateOff, aiOff, stunOnly, "@ws"}},
      {"no wallet auth, token",
       {"--no-wallet-auth", "--token", "x"},
       {},
       {walletOff, gateOn, aiOff, stunOnly, "@ws"}},
      {"empty stun", {"--stun", ""}, {}, {walletOn, gateOff, aiOff, iceNone, "@ws"}},
      {"blank stun pieces", {"--stun= , ,"}, {}, {walletOn, gateOff, aiOff, iceNone, "@ws"}},
      {"AI key from the environment",
       {},
       {"ANTHROPIC_API_KEY=sk-env"},
       {walletOn, gateOff, "Quillbrook hub: AI-assisted control enabled (model claude-opus-4-8)", stunOnly,
        "@ws"}},
      {"AI key option wins, model named",
       {"--anthropic-key=sk-opt", "--ai-model", "m-1"},
       {"ANTHROPIC_API_KEY="},
       {walletOn, gateOff, "Quillbrook hub: AI-assisted control enabled (model m-1)", stunOnly, "@ws"}},
      {"empty environment key", {}, {"ANTHROPIC_API_KEY="}, {walletOn, gateOff, aiOff, stunOnly, "@ws"}},
      {"token from the environment", {}, {"HUB_TOKEN=t"}, {walletOn, gateOn, aiOff, stunOnly, "@ws"}},
      {"relay secret from the environment",
       {"--turn", "--turn-public-ip", "127.0.0.1", "--turn-port", "@relay"},
       {"HUB_TURN_SECRET=s"},
       {relayOn, walletOn, gateOff, aiOff, iceRelayOn, "@ws", relayPolicy}},
      {"TLS key alone", {"--tls-key", "k.pem"}, {}, {walletOn, gateOff, aiOff, stunOnly, tlsHalf, "@ws"}},
      {"TLS cert alone", {"--tls-cert=c.pem"}, {}, {walletOn, gateOff, aiOff, stunOnly, tlsHalf, "@ws"}},
      {"blank Anyone wallet",
       {"--anyone-relay-wallet", "   "},
       {},
       {walletOn, gateOff, aiOff, stunOnly, "@ws"}},
      {"Anyone fingerprint",
       {"--anyone-relay-fingerprint", " ABCD "},
       {},
       {walletOn, gateOff, aiOff, stunOnly, anyoneLine, "@ws"}},
      {"dashboard",
       {"--web", web.string()},
       {},
       {"Quillbrook hub: serving dashboard from " + webQuoted + " at /", walletOn, gateOff, aiOff, stunOnly,
        "@ws"}},
      {"external ICE server only",
       {"--stun=", "--ice-server", "turn:turn.example:3478,u,p"},
       {},
       {walletOn, gateOff, aiOff, stunOnly, "@ws"}},
      {"embedded relay, token as secret",
       {"--turn", "--token", "x", "--turn-public-ip", "127.0.0.1", "--turn-port", "@relay"},
       {},
       {relayOn, walletOn, gateOn, aiOff, iceRelayOn, "@ws", relayPolicy}},
      {"ignored after first non-option",
       {"--token", "x", "serve", "--turn", "--no-wallet-auth"},
       {},
       {walletOn, gateOn, aiOff, stunOnly, "@ws"}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Port 0 for both: the hub names the ports it got, and they are what it serves on.
    std::vector<std::string> args{"--addr", "127.0.0.1:0"};
    // In the arguments the mark becomes 0, so that the system picks the relay's port; in the
    // expected lines below it becomes the port found in the log.
    for (const auto& a : c.args)
      args.push_back(withRelayPort(a, 0));
    ChildProcess hub(argv(args), c.env);
    ASSERT_TRUE(hub.started());
    // Ports can be read from the log only once it is complete, so this wait comes before both
    // loggedPort calls.
    bool logged = hub.readUntil([&] { return startUpLogged(hub.err()); }, 15s);
    ASSERT_TRUE(logged) << hub.err();
    const int port = loggedPort(hub.err(), "signaling on ");
    ASSERT_NE(port, 0) << hub.err();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const int relayPort = loggedPort(hub.err(), "embedded TURN/STUN relay on ");
    // Asked while the hub still runs, and before the log is compared, so a line logged for the
    // health request would show up as an extra one.
    EXPECT_TRUE(healthy(port, false)) << hub.err();
    hub.kill();
    std::vector<std::string> want;
    for (const auto& l : c.lines)
    {
      if (l != "@ws")
      {
        want.push_back(withRelayPort(l, relayPort));
        continue;
      }
      want.push_back(signalingLine(addr, false));
    }
    // Last: the hub raises its soft descriptor limit to the hard one it inherits from us.
    want.push_back(fileLimitLine());
    want.push_back(capLine());
    // Compares the whole log in order; a line too many fails just like a wrong one.
    EXPECT_EQ(logLines(hub.err()), want);
  }
}

TEST_F(HubBinary, ServesTlsWithBothFiles)
{
  fs::path cert = dir_ / "cert.pem";
  fs::path key = dir_ / "key.pem";
  ASSERT_TRUE(makeSelfSignedCertificate(cert, key)) << "openssl req failed";
  // Given both files, the hub is expected to log "wss" in the signaling line and no tlsHalf.
  ChildProcess hub(argv({"--addr", "127.0.0.1:0", "--tls-cert", cert.string(), "--tls-key", key.string()}));
  ASSERT_TRUE(hub.started());
  ASSERT_TRUE(hub.readUntil([&] { return startUpLogged(hub.err()); }, 15s));
  const int port = loggedPort(hub.err(), "signaling on ");
  ASSERT_NE(port, 0) << hub.err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(healthy(port, true)) << hub.err();
  // Plain HTTP on the same address is not served.
  auto [rc, body] = runTool({"curl", "-s", "--max-time", "5", "http://" + addr + "/healthz"});
  // curl's exit status is left unchecked: the server may drop the connection or answer with an
  // error, and either is fine as long as the health text does not come back.
  EXPECT_NE(body, "ok");
  hub.kill();
  EXPECT_EQ(logLines(hub.err()),
            (std::vector<std::string>{walletOn, gateOff, aiOff, stunOnly, signalingLine(addr, true),
                                      fileLimitLine(), capLine()}));
}

struct FatalCase
{
  std::string name;
  std::vector<std::string> args;   // --addr is added
  // May hold the marks "@ws", "@wss" and "@fd", which expandLines fills in. An empty list means
  // the hub must fail before it logs anything.
  std::vector<std::string> before; // the log before the fatal line
  std::string fatal;               // the fatal line; empty: any text not starting "Quillbrook hub:"
};

TEST_F(HubBinary, FatalStartUps)
{
  fs::path cert = dir_ / "cert.pem";
  fs::path key = dir_ / "key.pem";
  fs::path otherCert = dir_ / "other-cert.pem";
  // A second pair is needed so that a valid certificate can be combined with a valid key that does
  // not belong to it.
  fs::path otherKey = dir_ / "other-key.pem";
  ASSERT_TRUE(makeSelfSignedCertificate(cert, key)) << "openssl req failed";
  ASSERT_TRUE(makeSelfSignedCertificate(otherCert, otherKey)) << "openssl req failed";

  // A port this test holds, so the hub cannot listen on it.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel chooses a free one; getsockname reads it back after
  // the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is stored in network byte order, hence ntohs before it is printed.
  const std::string heldAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const std::string secretLine = "hub: --turn requires a secret (set --turn-secret or --token)";
  const std::vector<std::string> lines3to6{walletOn, gateOff, aiOff, stunOnly};
  // The cases fall into two groups. Options that contradict each other or are out of range are
  // refused before the first log line. Unusable TLS files and taken addresses come to light later,
  // after the signaling and descriptor lines, so those lines are expected ahead of the error. With
  // both TLS files absent, the certificate is the one named. For a certificate and key that do not
  // match, the wording is left open.
  const std::vector<FatalCase> cases{
      {"turn without a secret", {"--turn", "--turn-public-ip", "127.0.0.1"}, {}, secretLine},
      {"turn with an empty token", {"--turn", "--token="}, {}, secretLine},
      {"negative mesh limit", {"--mesh-max-peers", "-1"}, {}, "hub: --mesh-max-peers must not be negative"},
      {"turn without a public IP",
       {"--turn", "--token", "x"},
       {},
       "hub: ICE: ice: embedded TURN requires a public IP (--turn-public-ip)"},
      {"relay peer range not a CIDR",
       {"--turn", "--token", "x", "--turn-public-ip", "127.0.0.1", "--turn-allow-peer", "10.0.0.0/33"},
       {},
       "hub: ICE: ice: invalid --turn-allow-peer \"10.0.0.0/33\""},
      {"both TLS files unreadable",
       {"--tls-cert", (dir_ / "missing-cert.pem").string(), "--tls-key", (dir_ / "missing-key.pem").string()},
       {walletOn, gateOff, aiOff, stunOnly, "@wss", "@fd"},
       "open " + (dir_ / "missing-cert.pem").string() + ": no such file or directory"},
      {"TLS files not a pair",
       {"--tls-cert", cert.string(), "--tls-key", otherKey.string()},
       {walletOn, gateOff, aiOff, stunOnly, "@wss", "@fd"},
       ""},
      {"TURN over TLS without TLS",
       {"--turn", "--token", "x", "--turn-public-ip", "127.0.0.1", "--turn-tls-host", "turn.example"},
       {},
       "hub: --turn-tls-host requires TLS (--tls-cert and --tls-key)"},
      {"TURN over TLS without the relay",
       {"--tls-cert", cert.string(), "--tls-key", key.string(), "--turn-tls-host", "turn.example"},
       {},
       "hub: --turn-tls-host requires --turn"},
      {"TURN over TLS port out of range",
       {"--turn", "--token", "x", "--turn-public-ip", "127.0.0.1", "--tls-cert", cert.string(), "--tls-key",
        key.string(), "--turn-tls-host", "turn.example", "--turn-tls-port", "65536"},
       {},
       "hub: invalid --turn-tls-port 65536"},
      {"TURN over TLS port without the name",
       {"--turn-tls-port", "443"},
       {},
       "hub: --turn-tls-port requires --turn-tls-host"},
      {"address taken",
       {"--addr", heldAddr},
       {walletOn, gateOff, aiOff, stunOnly, "@ws", "@fd"},
       "listen tcp " + heldAddr + ": bind: address already in use"},
      {"metrics address taken",
       {"--metrics-addr", heldAddr},
       {walletOn, gateOff, aiOff, stunOnly, "@ws", "@fd"},
       "hub: metrics: listen tcp " + heldAddr + ": bind: address already in use"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string addr = "127.0.0.1:0";
    std::vector<std::string> args{"--addr", addr};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--addr")
        addr = args[i + 1]; // the last one wins
    ChildProcess hub(argv(args));
    ASSERT_TRUE(hub.started());
    // The hub must end by itself; one that went on serving despite the error would fail here after
    // 15s.
    EXPECT_EQ(hub.waitExit(15s), 1) << hub.err();
    // A port 0 that was bound before the failure is named as the port it got.
    if (addr == "127.0.0.1:0" && hub.err().find("signaling on ") != std::string::npos)
    {
      const int bound = loggedPort(hub.err(), "signaling on ");
      EXPECT_NE(bound, 0) << hub.err();
      addr = "127.0.0.1:" + std::to_string(bound);
    }
    auto lines = logLines(hub.err());
    auto before = expandLines(c.before, addr);
    // Exactly one line may follow the expected ones. The assertion has to be fatal, since the loop
    // and lines.back() below rely on this size.
    ASSERT_EQ(lines.size(), before.size() + 1) << hub.err();
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(lines[i], before[i]);
    if (c.fatal.empty())
    {
      // The error's text alone: no start-up or "hub: " prefix of ours.
      EXPECT_FALSE(lines.back().empty());
      // rfind with position 0 can match only at the very start, so the result is 0 exactly when
      // the line begins with the prefix.
      EXPECT_NE(lines.back().rfind("Quillbrook hub:", 0), 0u) << lines.back();
      EXPECT_NE(lines.back().rfind("hub: ", 0), 0u) << lines.back();
    }
    else
      EXPECT_EQ(lines.back(), c.fatal);
  }
  ::close(held);
}

// The TCP ports `pid` listens on, from the socket inodes among its
// descriptors and the kernel's socket tables.
std::vector<int> listeningPorts(pid_t pid)
{
  std::vector<std::string> inodes;
  std::error_code ec;
  // Entries of this directory are links, and those of sockets read like "socket:[12345]".
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
  {
    auto target = fs::read_symlink(e.path(), ec);
    const std::string t = target.string();
    // A descriptor can be closed between the listing and this read; the error then just skips it.
    if (!ec && t.rfind("socket:[", 0) == 0)
      inodes.push_back(t.substr(8, t.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"})
  {
    // This table covers the whole network namespace and not just the process, so rows have to be
    // matched against the inodes collected above.
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      // The fields are separated by blanks and the inode is the tenth, so the ones before it must
      // be read even though most go unused.
      row >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
      // 0A is the kernel's code for a listening socket; connections that are open or closing have
      // other codes.
      if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
        continue;
      // Address and port are in hex, parted by a colon: "0100007F:1F90" gives 1F90, which is port
      // 8080.
      ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  // Rows come in no useful order, so the result is sorted for callers to compare with a sorted
  // list.
  std::sort(ports.begin(), ports.end());
  return ports;
}

bool metricsLogged(const std::string& err)
{
  // The metrics line follows the cap line, so startUpLogged could be satisfied before it is
  // written. Here too the newline shows that the line is whole.
  const auto at = err.find("(path /metrics)");
  return at != std::string::npos && err.find('\n', at) != std::string::npos;
}

TEST_F(HubBinary, MetricsListenerOnlyWithTheOptionAndOnlyMetrics)
{
  // Without the option: one listener, the public one, and no metrics line.
  {
    ChildProcess hub(argv({"--addr", "127.0.0.1:0"}));
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(hub.readUntil([&] { return startUpLogged(hub.err()); }, 15s)) << hub.err();
    const int port = loggedPort(hub.err(), "signaling on ");
    ASSERT_TRUE(healthy(port, false)) << hub.err();
    // Checks the process itself and not its log, so a listener the hub opened without logging it
    // would be found.
    EXPECT_EQ(listeningPorts(hub.pid()), std::vector<int>{port});
    // The body is thrown away and -w prints the status code, so the tool's output is just the
    // three digits.
    auto [rc, status] = runTool({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                 "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
    EXPECT_EQ(status, "404");
    hub.kill();
    // Looked at after the request for /metrics, so the log must not mention the word on account of
    // that request either.
    EXPECT_EQ(hub.err().find("metrics"), std::string::npos) << hub.err();
  }

  ChildProcess hub(argv({"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0"}));
  ASSERT_TRUE(hub.started());
  ASSERT_TRUE(hub.readUntil([&] { return metricsLogged(hub.err()); }, 15s)) << hub.err();
  const int port = loggedPort(hub.err(), "signaling on ");
  const int metricsPort = loggedPort(hub.err(), "metrics on ");
  ASSERT_NE(metricsPort, 0) << hub.err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(metricsPort);
  ASSERT_TRUE(healthy(port, false)) << hub.err();
  // The system hands out both ports and either may be the lower one, so they are sorted to match
  // listeningPorts.
  std::vector<int> both{port, metricsPort};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listeningPorts(hub.pid()), both);

  struct Ask
  {
    std::string url;
    std::vector<std::string> extra;
    std::string status;
  };
  const std::string m = "http://" + metricsAddr;
  // -I sends HEAD, which is answered like GET, while POST is refused with 405. The other paths are
  // unknown to the metrics listener, and /metrics stays unknown to the public one even when the
  // option is set.
  const std::vector<Ask> asks{
      {m + "/metrics", {}, "200"},
      {m + "/metrics", {"-I"}, "200"},
      {m + "/metrics", {"-X", "POST"}, "405"},
      {m + "/healthz", {}, "404"},
      {m + "/ws", {}, "404"},
      {"http://" + addr + "/metrics", {}, "404"},
  };
  for (const auto& a : asks)
  {
    SCOPED_TRACE(a.url);
    std::vector<std::string> cmd{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
    cmd.insert(cmd.end(), a.extra.begin(), a.extra.end());
    cmd.push_back(a.url);
    EXPECT_EQ(runTool(cmd).second, a.status);
  }
  auto [rc, body] = runTool({"curl", "-s", "--max-time", "5", m + "/metrics"});
  EXPECT_EQ(rc, 0);
  // The leading newline ties the name to the start of a line, so a comment line such as "# TYPE
  // process_open_fds gauge" does not satisfy the check.
  EXPECT_NE(body.find("\nhub_build_info{commit=\""), std::string::npos) << body;
  EXPECT_NE(body.find("\nprocess_open_fds "), std::string::npos) << body;
  hub.kill();

  // The existing lines are untouched; the metrics line comes after them all.
  EXPECT_EQ(logLines(hub.err()),
            (std::vector<std::string>{walletOn, gateOff, aiOff, stunOnly, signalingLine(addr, false),
                                      fileLimitLine(), capLine(),
                                      "Quillbrook hub: metrics on " + metricsAddr + " (path /metrics)"}));
}

} // namespace
