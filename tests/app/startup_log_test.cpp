/*
 * Checks the start-up log as ordered lists of complete lines. featureLines joins the parsed
 * options with a Built value, and boundLines joins them with a Bound value holding ports and
 * limits. The arguments go through the real parser, so its defaults, such as ":6001", show up in
 * the wanted lines. Lists are compared whole, which makes a missing, extra or misplaced line a
 * failure.
 */
#include "app/startup_log.hpp"

#include "startup_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace hub::app {
namespace {

using Lines = std::vector<std::string>;

// Returns a value, so it cannot use ASSERT. A parse error is recorded as a failure, and default
// options let the test continue.
Options parsed(std::vector<std::string_view> args)
{
  auto o = parseOptions(args);
  EXPECT_TRUE(o.has_value()) << o.error().text();
  return o ? *o : Options{};
}

using namespace test::startup;

TEST(StartupLog, FeatureLinesFollowTheOptionsInOrder)
{
  struct Case
  {
    std::vector<std::string_view> args;
    // Holds facts that the options alone do not settle. In the second case no --token is given,
    // yet token = true produces the "gate on" line.
    Built built;
    Lines want;
  };
  // Wallet, gate, AI and ICE lines come in that order in every case. The dashboard line goes
  // before them, and the relay and TLS lines after them. The TLS warning needs exactly one of the
  // two files: with a key alone it appears, with both it does not.
  const Case cases[] = {
      {{}, {}, {walletOn, gateOff, aiOff, iceNone}},
      {{"-no-wallet-auth=true"},
       {.token = true, .ice = Built::Ice::StunOnly},
       {walletOff, gateOn, aiOff, stunOnly}},
      {{"-ai-model", "m-1"},
       {.aiKey = true},
       {walletOn, gateOff, "Quillbrook hub: AI-assisted control enabled (model m-1)", iceNone}},
      // The advertised port is the relay's, which differs from the option's for port 0.
      {{"-turn=true", "-turn-public-ip", "203.0.113.7", "-turn-port", "0"},
       {.ice = Built::Ice::Turn, .turnPort = 40001},
       {walletOn, gateOff, aiOff,
        "Quillbrook hub: WebRTC ICE \u2014 embedded TURN relay ON, guaranteed connectivity (advertising "
        "203.0.113.7:40001)"}},
      // The dashboard comes first; a blank fingerprint is no relay, a wallet is.
      {{"-web", "/srv/web", "-anyone-relay-fingerprint", "  ", "-anyone-relay-wallet", "0xab"},
       {},
       {"Quillbrook hub: serving dashboard from \"/srv/web\" at /", walletOn, gateOff, aiOff, iceNone,
        anyoneLine}},
      {{"-tls-key", "k.pem"}, {}, {walletOn, gateOff, aiOff, iceNone, tlsHalf}},
      {{"-tls-key", "k.pem", "-tls-cert", "c.pem"}, {}, {walletOn, gateOff, aiOff, iceNone}},
  };
  for (const auto& c : cases)
  {
    std::string args;
    for (auto a : c.args)
      args.append(a).append(" ");
    EXPECT_EQ(featureLines(parsed(c.args), c.built), c.want) << args;
  }
}

TEST(StartupLog, BoundLinesNameThePortsTheListenersGot)
{
  const std::string limits[] = {"Quillbrook hub: file descriptor limit 4096",
                                "Quillbrook hub: at most 3072 connections at once (descriptor limit 4096)"};
  // The bound port differs from the default 6001, so a line shows whether its port came from the
  // listener or from the option.
  Bound base;
  base.port = 41000;
  base.fileLimit = 4096;
  base.descriptorLimit = "4096";
  base.connectionCap = 3072;
  struct Case
  {
    std::vector<std::string_view> args;
    Bound bound;
    Lines want;
  };
  // Changes a copy, so one case cannot alter the base values that the others use.
  auto with = [&](auto change) {
    Bound b = base;
    change(b);
    return b;
  };
  const Case cases[] = {
      {{"-addr", "127.0.0.1:0"},
       base,
       {"Quillbrook hub: signaling on 127.0.0.1:41000 (path /ws [ws], health /healthz)", limits[0],
        limits[1]}},
      // A port given is logged as given; "00" is port 0 all the same.
      {{"-addr", ":6001", "-tls-cert", "c", "-tls-key", "k"},
       base,
       {"Quillbrook hub: signaling on :6001 (path /ws [wss], health /healthz)", limits[0], limits[1]}},
      {{"-addr", "[::1]:00"},
       base,
       {"Quillbrook hub: signaling on [::1]:41000 (path /ws [ws], health /healthz)", limits[0], limits[1]}},
      {{"-addr", "127.0.0.1:0", "-turn=true", "-turn-tls-host", "turn.example", "-metrics-addr",
        "127.0.0.1:0", "-nats", "nats://a:4222,nats://b:4222", "-drain-timeout", "1m30s"},
       with([](Bound& b) {
         // The policy text is copied into its line as it stands, and 41001 replaces the 0 of
         // --metrics-addr. The NATS line counts the comma-separated URLs, two here.
         b.relayPolicy = "denies 10.0.0.0/8";
         b.metricsPort = 41001;
       }),
       {"Quillbrook hub: signaling on 127.0.0.1:41000 (path /ws [ws], health /healthz)",
        "Quillbrook hub: TURN relay peer policy: denies 10.0.0.0/8",
        "Quillbrook hub: TURN over TLS on 127.0.0.1:41000 beside HTTPS (advertising "
        "turns:turn.example:41000?transport=tcp)",
        limits[0], limits[1], "Quillbrook hub: metrics on 127.0.0.1:41001 (path /metrics)",
        "Quillbrook hub: one of several hubs over NATS (2 server URLs); SIGTERM drains within 1m30s"}},
      // An empty --addr is :443 for TURN over TLS; a --turn-tls-port is what turns: URLs name.
      {{"-addr", "", "-turn-tls-host", "t", "-turn-tls-port", "5349"},
       with([](Bound& b) { b.turnTlsPort = 5349; }),
       {"Quillbrook hub: signaling on  (path /ws [ws], health /healthz)",
        "Quillbrook hub: TURN over TLS on :443 beside HTTPS (advertising turns:t:5349?transport=tcp)",
        limits[0], limits[1]}},
      // The metrics listener failed: its fatal line follows, the rest is not written.
      {{"-metrics-addr", "127.0.0.1:9100", "-nats", "nats://a:4222"},
       base,
       {"Quillbrook hub: signaling on :6001 (path /ws [ws], health /healthz)", limits[0], limits[1]}},
      // The listener failed: the metrics are not tried and the rest still written.
      {{"-addr", "127.0.0.1:0", "-metrics-addr", "127.0.0.1:9100", "-nats", "nats://a:4222"},
       with([](Bound& b) { b.port = 0; }),
       {"Quillbrook hub: signaling on 127.0.0.1:0 (path /ws [ws], health /healthz)", limits[0], limits[1],
        "Quillbrook hub: one of several hubs over NATS (1 server URLs); SIGTERM drains within 10s"}},
  };
  for (const auto& c : cases)
  {
    std::string args;
    for (auto a : c.args)
      args.append(a).append(" ");
    // The joined arguments are printed on a mismatch to identify the case.
    EXPECT_EQ(boundLines(parsed(c.args), c.bound), c.want) << args;
  }
}

} // namespace
} // namespace hub::app
