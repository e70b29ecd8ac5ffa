/*
 * Pins down the hub's command line, from raw arguments through parseOptions to an Options value or
 * an exact error text. The same tests cover the helpers around it: parsing and formatting
 * durations, splitting the STUN list, and printing the usage text. Accepted input is checked field
 * by field, and rejected input by its complete message, so rewording an error or a help line
 * breaks a test here. Several checks rely on the defaults that the first test fixes.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hub::app {
namespace {

using namespace std::chrono_literals;

// Lets a test write its arguments as a braced list. The vector holds only views, so the caller
// must keep the text alive during the call.
common::Result<Options> parse(std::vector<std::string_view> args)
{
  return parseOptions(args);
}

// One accepted command line. The check runs only after a successful parse and looks just at the
// fields that matter for its row.
struct ParseCase
{
  std::vector<std::string_view> args;
  std::function<void(const Options&)> check;
};

TEST(Options, DefaultsWithNoArguments)
{
  auto o = parse({});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->addr, ":6001");
  EXPECT_EQ(o->stun, "stun:stun.l.google.com:19302");
  EXPECT_EQ(o->anyoneAPI, "https://api.ec.anyone.tech");
  EXPECT_EQ(o->turnPort, 3478);
  EXPECT_EQ(o->turnRealm, "quillbrook");
  EXPECT_EQ(o->turnTTL, 12h);
  EXPECT_FALSE(o->turn);
  EXPECT_FALSE(o->noWalletAuth);
  EXPECT_EQ(o->nats, "");
  EXPECT_EQ(o->nodeId, "");
  EXPECT_EQ(o->drainTimeout, 10s);
  EXPECT_EQ(o->registerTimeout, 30s);
  EXPECT_EQ(o->metricsAddr, "");
}

TEST(Options, AcceptedForms)
{
  // One dash or two mean the same, and the value is either the next argument or what follows the
  // first "=", so "-addr=a=b" gives "a=b". A repeated option keeps its last value. Parsing ends
  // without an error at "--", at a lone "-" or at the first non-option. Integers are decimal, so
  // "+0042" is 42, and the full signed 64-bit range passes: the parser accepts -5 as a port
  // without a range check.
  const std::vector<ParseCase> cases{
      {{"-addr", ":1"}, [](const Options& o) { EXPECT_EQ(o.addr, ":1"); }},
      {{"--addr", ":1"}, [](const Options& o) { EXPECT_EQ(o.addr, ":1"); }},
      {{"--addr=:1"}, [](const Options& o) { EXPECT_EQ(o.addr, ":1"); }},
      {{"-addr=a=b"}, [](const Options& o) { EXPECT_EQ(o.addr, "a=b"); }},
      // The next argument is the value even when it looks like an option.
      {{"--token", "--turn"},
       [](const Options& o) {
         EXPECT_EQ(o.token, "--turn");
         EXPECT_FALSE(o.turn);
       }},
      {{"--stun="}, [](const Options& o) { EXPECT_EQ(o.stun, ""); }},
      {{"--metrics-addr", "127.0.0.1:9100"},
       [](const Options& o) { EXPECT_EQ(o.metricsAddr, "127.0.0.1:9100"); }},
      {{"--stun", ""}, [](const Options& o) { EXPECT_EQ(o.stun, ""); }},
      {{"--token=a", "--token", "b"}, [](const Options& o) { EXPECT_EQ(o.token, "b"); }},
      {{"--turn"}, [](const Options& o) { EXPECT_TRUE(o.turn); }},
      {{"--nats", "nats://a:4222,nats://b:4222", "--node-id=hub-a", "--drain-timeout=2.5s", "--nats-creds=/c",
        "--nats-tls-ca", "/ca.pem"},
       [](const Options& o) {
         // The server list stays one string with its comma; parsing does not split it.
         EXPECT_EQ(o.nats, "nats://a:4222,nats://b:4222");
         EXPECT_EQ(o.natsCreds, "/c");
         EXPECT_EQ(o.natsTlsCA, "/ca.pem");
         EXPECT_EQ(o.nodeId, "hub-a");
         EXPECT_EQ(o.drainTimeout, 2500ms);
       }},
      {{"--register-timeout", "1m30s"}, [](const Options& o) { EXPECT_EQ(o.registerTimeout, 90s); }},
      {{"--turn", "--turn=false"}, [](const Options& o) { EXPECT_FALSE(o.turn); }},
      // A Boolean never takes the next argument: "false" is the first non-option.
      {{"--turn", "false", "--token", "x"},
       [](const Options& o) {
         // The bare option has set turn to true, and "false" then ends parsing, so "--token x" is
         // never read and token stays empty.
         EXPECT_TRUE(o.turn);
         EXPECT_EQ(o.token, "");
       }},
      {{"--token", "x", "stop", "--addr", ":2"},
       [](const Options& o) {
         // Options before "stop" keep their values, while --addr after it is ignored and the
         // default address remains.
         EXPECT_EQ(o.token, "x");
         EXPECT_EQ(o.addr, ":6001");
       }},
      {{"--", "--addr", ":2"}, [](const Options& o) { EXPECT_EQ(o.addr, ":6001"); }},
      {{"-", "--addr", ":2"}, [](const Options& o) { EXPECT_EQ(o.addr, ":6001"); }},
      {{"--turn-port", "-5"}, [](const Options& o) { EXPECT_EQ(o.turnPort, -5); }},
      {{"--turn-port=+0042"}, [](const Options& o) { EXPECT_EQ(o.turnPort, 42); }},
      {{"--turn-port=9223372036854775807"}, [](const Options& o) { EXPECT_EQ(o.turnPort, INT64_MAX); }},
      {{"--turn-port=-9223372036854775808"}, [](const Options& o) { EXPECT_EQ(o.turnPort, INT64_MIN); }},
      {{"--turn-ttl", "90m"}, [](const Options& o) { EXPECT_EQ(o.turnTTL, 90min); }},
      {{"--turn-tls-host", "turn.example", "--turn-tls-port=8443"},
       [](const Options& o) {
         EXPECT_EQ(o.turnTlsHost, "turn.example");
         EXPECT_EQ(o.turnTlsPort, 8443);
       }},
      {{"--turn-ttl=0"}, [](const Options& o) { EXPECT_EQ(o.turnTTL, 0ns); }},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto o = parse(c.args);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(o.has_value()) << o.error().text();
    c.check(*o);
  }
}

// Six spellings for each truth value are accepted; other words, such as "yes", are errors, as the
// Errors test shows.
TEST(Options, TruthWords)
{
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"})
  {
    // A named string owns the joined text, since parse takes only a view of it.
    std::string arg = "--no-wallet-auth=" + std::string(w);
    auto o = parse({arg});
    ASSERT_TRUE(o.has_value()) << w;
    EXPECT_TRUE(o->noWalletAuth) << w;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"})
  {
    std::string arg = "--turn=" + std::string(w);
    // Turning the option on first makes the result meaningful: turn is false by default, so
    // "--turn=false" alone would pass even if its value were ignored.
    auto o = parse({"--turn", arg});
    ASSERT_TRUE(o.has_value()) << w;
    EXPECT_FALSE(o->turn) << w;
  }
}

TEST(Options, IceServersKeepEveryValueInOrder)
{
  // Values that look like options or hold "=" are still values, and other
  // options between them do not reset the list.
  auto o =
      parse({"--ice-server", "turn:a,u,p=q", "-ice-server=turn:b", "--token", "x", "--ice-server", "--stun"});
  ASSERT_TRUE(o.has_value());
  // Each value is split at its commas into URL, username and credential. For "turn:a,u,p=q" the
  // URL is "turn:a" and the credential is "p=q", its "=" untouched.
  auto servers = o->iceServers.parsed();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].URLs, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(servers[0].Credential, "p=q");
  EXPECT_EQ(servers[1].URLs, std::vector<std::string>{"turn:b"});
  // "--stun" was consumed as the third server's value, so it must not act as an option; the last
  // check confirms that stun still has its default.
  EXPECT_EQ(servers[2].URLs, std::vector<std::string>{"--stun"});
  EXPECT_EQ(o->token, "x");
  EXPECT_EQ(o->stun, Options{}.stun);
}

TEST(Options, RelayLimitsAndAllowedPeers)
{
  // The repeatable option is given once with a separate value and once with "=", with a quota
  // between them. Both forms append to the same list, in command-line order.
  auto o = parse({"--turn-allow-peer", "10.1.0.0/16", "--turn-user-quota", "5", "--turn-allow-peer=fd00::/8",
                  "--turn-total-quota=7", "--turn-tcp-per-ip", "9"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->turnAllowPeers, (std::vector<std::string>{"10.1.0.0/16", "fd00::/8"}));
  EXPECT_EQ(o->turnUserQuota, 5);
  EXPECT_EQ(o->turnTotalQuota, 7);
  EXPECT_EQ(o->turnTcpPerIP, 9);
  const Options defaults;
  EXPECT_TRUE(defaults.turnAllowPeers.empty());
  EXPECT_EQ(defaults.turnUserQuota, 100);
  EXPECT_EQ(defaults.turnTotalQuota, 10000);
  EXPECT_EQ(defaults.meshMaxPeers, 1000000);
  // The mesh limit is parsed by itself, with a value far from its default of 1000000.
  EXPECT_EQ(parse({"--mesh-max-peers=5"})->meshMaxPeers, 5);
}

TEST(Options, WebSocketLimits)
{
  // Origins accumulate like the allowed peers do, while the per-address limit between them is a
  // plain integer that leaves the list alone.
  auto o =
      parse({"--allowed-origin", "https://a.example", "--ws-per-ip=3", "--allowed-origin=http://b:8080"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->allowedOrigins, (std::vector<std::string>{"https://a.example", "http://b:8080"}));
  EXPECT_EQ(o->wsPerIP, 3);
  const Options defaults;
  EXPECT_TRUE(defaults.allowedOrigins.empty());
  EXPECT_EQ(defaults.wsPerIP, 256);
}

// Messages about a known or unknown option name it with a single dash, however it was typed, and
// without its "=value" part. Syntax errors quote the argument as it was given.
TEST(Options, Errors)
{
  // A missing value differs from an empty one: "--addr" at the end needs an argument, while
  // "--turn-port=" passes "" on and fails to parse. Hex and exponent forms are parse errors. A
  // well-formed number one step outside the signed 64-bit range, such as 9223372036854775808, is
  // reported as out of range instead. Booleans have their own wording. An unprintable byte is
  // written as an escape, so "\x01" appears in the message as four visible characters.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases{
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"--token", "a", "-turn-ttl"}, "flag needs an argument: -turn-ttl"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--turn-port", "abc"}, "invalid value \"abc\" for flag -turn-port: parse error"},
      {{"--turn-port="}, "invalid value \"\" for flag -turn-port: parse error"},
      {{"--turn-port=0x10"}, "invalid value \"0x10\" for flag -turn-port: parse error"},
      {{"--turn-port=1e3"}, "invalid value \"1e3\" for flag -turn-port: parse error"},
      {{"--turn-port=-"}, "invalid value \"-\" for flag -turn-port: parse error"},
      {{"--turn-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -turn-port: value out of range"},
      {{"--turn-port=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -turn-port: value out of range"},
      {{"--turn=x"}, "invalid boolean value \"x\" for -turn: parse error"},
      {{"--turn="}, "invalid boolean value \"\" for -turn: parse error"},
      {{"--turn=yes"}, "invalid boolean value \"yes\" for -turn: parse error"},
      {{"--turn-ttl", "12"}, "invalid value \"12\" for flag -turn-ttl: parse error"},
      {{"--turn-ttl", "1d"}, "invalid value \"1d\" for flag -turn-ttl: parse error"},
      {{"--turn-ttl", "\x01"}, "invalid value \"\\x01\" for flag -turn-ttl: parse error"},
  };
  for (const auto& [args, want] : cases)
  {
    auto o = parse(args);
    ASSERT_FALSE(o.has_value()) << want;
    EXPECT_EQ(o.error().text(), want);
    // A caller tells a request for help from a mistake by this error, so ordinary failures must
    // not match it.
    EXPECT_FALSE(o.error().is(errHelp()));
  }
}

TEST(Options, HelpInEveryForm)
{
  for (std::string_view h : {"-h", "--h", "-help", "--help", "-help=1"})
  {
    // The unknown "-x" after the help option would be an error of its own; getting errHelp shows
    // that parsing stopped at the help option.
    auto o = parse({"--addr", ":1", h, "-x"});
    ASSERT_FALSE(o.has_value()) << h;
    EXPECT_TRUE(o.error().is(errHelp())) << h;
  }
  // After the first non-option, -h is just an ignored argument.
  EXPECT_TRUE(parse({"serve", "-h"}).has_value());
  // An error before -h wins.
  EXPECT_FALSE(parse({"-x", "-h"}).error().is(errHelp()));
}

// Covers both outcomes of parseDuration: the exact nanosecond count for good text, and the full
// message for bad text.
TEST(Duration, Parse)
{
  // Zero may omit its unit. Both micro signs, U+00B5 and U+03BC, are accepted. A leading sign
  // covers the complete text, so "-2m3s" is -(120 + 3) seconds. Fractions below a nanosecond are
  // cut off, not rounded: 0.9223372036854775807s is 922337203.68... ns and gives 922337203, and
  // 0.1ns gives 0. The negative limit lies one nanosecond further from zero than the positive one.
  const std::vector<std::pair<std::string_view, std::chrono::nanoseconds>> good{
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"12h", 12h},
      {"1h30m", 90min},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.000000001s", 1'000'000'001ns},
      {"0.1ns", 0ns},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+3m", 3min},
      {"-2m3s", -123s},
      {"9223372036854775807ns", std::chrono::nanoseconds{INT64_MAX}},
      {"-9223372036854775808ns", std::chrono::nanoseconds{INT64_MIN}},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds{INT64_MAX}},
      {"0.9223372036854775807s", 922'337'203ns},
  };
  for (const auto& [text, want] : good)
  {
    auto d = parseDuration(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().text();
    EXPECT_EQ(d->count(), want.count()) << text;
  }

  // Text without digits is invalid, digits without a unit lack one, and an unrecognised unit is
  // quoted with its leading space, as in "1 s". Overflow is reported as an invalid duration: the
  // largest value is a little under 2562047h48m, so 2562048h fails. In "5000000h5000000h" the
  // first term alone is 1.8e19 ns, already past the limit of about 9.2e18.
  const std::vector<std::pair<std::string_view, std::string_view>> bad{
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"12", "time: missing unit in duration \"12\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {".s", "time: invalid duration \".s\""},
      {".", "time: invalid duration \".\""},
      {"s", "time: invalid duration \"s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"5000000h5000000h", "time: invalid duration \"5000000h5000000h\""},
  };
  for (const auto& [text, want] : bad)
  {
    auto d = parseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().text(), want);
  }
}

TEST(Duration, Format)
{
  // Below one second a single unit with a fraction is used, and trailing zeros are dropped, so
  // 2200us is "2.2ms". From an hour up, minutes and seconds are written even when zero, as in
  // "12h0m0s". INT64_MIN needs care because its magnitude does not fit a signed 64-bit count, yet
  // its last digit must come out as 8.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string_view>> cases{
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {12h, "12h0m0s"},
      {90min, "1h30m0s"},
      {-90min - 1ns, "-1h30m0.000000001s"},
      {std::chrono::nanoseconds{INT64_MAX}, "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases)
    EXPECT_EQ(formatDuration(d), want);
}

TEST(Derived, StunListTrimsAndDropsEmptyPieces)
{
  using V = std::vector<std::string>;
  // No input and input made only of separators and blanks both give an empty list, not a list
  // holding an empty string.
  EXPECT_EQ(stunList(""), V{});
  EXPECT_EQ(stunList(" , ,"), V{});
  EXPECT_EQ(stunList("stun:a:1"), V{"stun:a:1"});
  // Trimming covers Unicode spaces as well as blanks and tabs: a no-break space, an ideographic
  // space and an em space each vanish here. The empty piece between two commas is dropped, and the
  // order is kept.
  EXPECT_EQ(stunList(" stun:a:1 ,, \tstun:b:2\u00a0,\u3000stun:c\u2003"),
            (V{"stun:a:1", "stun:b:2", "stun:c"}));
  // Non-space non-ASCII survives at both ends.
  EXPECT_EQ(stunList("\u00e9x\u00e9"), V{"\u00e9x\u00e9"});
}

TEST(Usage, ByteForByte)
{
  // Options are listed alphabetically, and the help text follows on a line of its own after four
  // spaces and a tab. Repeatable options show "value" as their type, and the Boolean ones show
  // none. String defaults are quoted, durations appear in the formatDuration style, and options
  // whose default is empty, zero or false get no generated default. A changed default, such as the
  // 12h0m0s lifetime, must be changed here too.
  const std::string want =
      "Usage of ./hub:\n"
      "  -addr string\n"
      "    \tlisten address for HTTP + WebSocket (default \":6001\")\n"
      "  -ai-model string\n"
      "    \tmodel for AI-assisted fleet control (default \"claude-opus-4-8\")\n"
      "  -allowed-origin value\n"
      "    \tOrigin a browser may open /ws from, e.g. https://dash.example.com (repeatable; none: any)\n"
      "  -anthropic-key string\n"
      "    \tAnthropic API key for AI-assisted control (or set ANTHROPIC_API_KEY)\n"
      "  -anyone-api string\n"
      "    \tAnyone REST API base URL (default \"https://api.ec.anyone.tech\")\n"
      "  -anyone-relay-fingerprint string\n"
      "    \tAnyone relay fingerprint co-located with this hub (shows relay status + rewards in "
      "the dashboard)\n"
      "  -anyone-relay-wallet string\n"
      "    \tAnyone relay operator wallet (optional; for display/links)\n"
      "  -drain-timeout duration\n"
      "    \twith --nats: how long the drain on SIGTERM may take before the hub exits (default "
      "10s)\n"
      "  -ice-server value\n"
      "    \texternal ICE server as urls,username,credential (repeatable; e.g. a coturn)\n"
      "  -mesh-max-peers int\n"
      "    \tmesh peers the hub keeps in all wallets together; an enrolment past it is refused (default "
      "1000000)\n"
      "  -metrics-addr string\n"
      "    \tlisten address for Prometheus metrics at /metrics, e.g. 127.0.0.1:9100 (empty: off)\n"
      "  -nats string\n"
      "    \tcomma-separated NATS URLs; run as one of several hubs sharing devices and the mesh\n"
      "  -nats-creds string\n"
      "    \twith --nats: NATS credentials file (JWT and NKey seed) to connect with\n"
      "  -nats-tls-ca string\n"
      "    \twith --nats: CA certificates (PEM) that sign the NATS servers' certificates; turns on TLS\n"
      "  -no-wallet-auth\n"
      "    \tdisable Solana wallet authentication (dev only)\n"
      "  -node-id string\n"
      "    \tthis hub's name among the hubs of --nats (default: host name and a random suffix)\n"
      "  -register-timeout duration\n"
      "    \thow long a WebSocket client may take to register (and pass wallet authentication) before it "
      "is closed with 1008 (0: no limit) (default 30s)\n"
      "  -stun string\n"
      "    \tcomma-separated STUN URLs advertised to clients (empty to disable) (default "
      "\"stun:stun.l.google.com:19302\")\n"
      "  -tls-cert string\n"
      "    \tpath to a TLS certificate (PEM); with --tls-key enables HTTPS/WSS\n"
      "  -tls-key string\n"
      "    \tpath to the TLS private key (PEM)\n"
      "  -token string\n"
      "    \tshared secret required on /ws as ?token=... (or set HUB_TOKEN); empty disables auth\n"
      "  -turn\n"
      "    \trun an embedded TURN/STUN relay for guaranteed connectivity\n"
      "  -turn-allow-peer value\n"
      "    \tCIDR range the embedded TURN relay may reach although it is private (repeatable)\n"
      "  -turn-port int\n"
      "    \tembedded TURN/STUN UDP+TCP port (default 3478)\n"
      "  -turn-public-ip string\n"
      "    \tpublic IP clients use to reach the embedded TURN relay (required with --turn)\n"
      "  -turn-realm string\n"
      "    \tembedded TURN realm (default \"quillbrook\")\n"
      "  -turn-secret string\n"
      "    \tshared secret for ephemeral TURN credentials (or set HUB_TURN_SECRET; defaults to --token)\n"
      "  -turn-tcp-per-ip int\n"
      "    \tembedded TURN TCP connections one address may hold (default 256)\n"
      "  -turn-tls-host string\n"
      "    \tDNS name (in the TLS certificate) under which clients reach TURN over TLS on --addr; adds a "
      "turns: URL (needs TLS and --turn)\n"
      "  -turn-tls-port int\n"
      "    \tport clients see for TURN over TLS, when it is not the port of --addr (forwarded from 443)\n"
      "  -turn-total-quota int\n"
      "    \tembedded TURN allocations in all (default 10000)\n"
      "  -turn-ttl duration\n"
      "    \tlifetime of issued TURN credentials (default 12h0m0s)\n"
      "  -turn-user-quota int\n"
      "    \tembedded TURN allocations per username (default 100)\n"
      "  -web string\n"
      "    \tdirectory of the dashboard static export to serve at / (optional)\n"
      "  -ws-per-ip int\n"
      "    \tWebSocket connections one address may hold (0: no limit) (default 256)\n";
  EXPECT_EQ(usage("./hub"), want);
}

} // namespace
} // namespace hub::app
