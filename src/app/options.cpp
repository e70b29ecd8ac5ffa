/*
 * Turns the command line into an Options value and prints the usage text, both driven by one table
 * that ties an option name to a member of Options. The member's type picks the rest: how
 * setValue() reads the text, whether parseOptions() takes the next argument, and which kind word
 * and default usage() shows. A new option of an existing kind therefore needs just a member and a
 * table row. parseDuration() and formatDuration() are the two directions of the duration syntax,
 * and stunList() splits the one comma-separated option kept as raw text here. Parsing stops at the
 * first error and returns no partly filled Options.
 */
#include "app/options.hpp"

#include "common/quote.hpp"
#include "common/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

namespace hub::app {
namespace {

using common::Error;
using common::quote;

using Field = std::variant<std::string Options::*, bool Options::*, std::int64_t Options::*,
                           std::chrono::nanoseconds Options::*, ice::IceServerFlag Options::*,
                           std::vector<std::string> Options::*>;

// One row of the table. The array's size is written by hand, so a new row must raise it: too small
// does not compile, and too large leaves a blank last row whose null member pointer usage() would
// read through.
struct OptionDef
{
  // Without dashes, as parseOptions() strips one or two of them before the lookup.
  std::string_view name;
  // Names the member to fill, not an object, so the same row serves the Options being parsed and
  // the default one that defaultSuffix() reads.
  Field field;
  std::string_view help;
};

// Kept in name order: the usage lists the options in this order.
const std::array<OptionDef, 35> optionTable{{
    {"addr", &Options::addr, "listen address for HTTP + WebSocket"},
    {"ai-model", &Options::aiModel, "model for AI-assisted fleet control"},
    {"allowed-origin", &Options::allowedOrigins,
     "Origin a browser may open /ws from, e.g. https://dash.example.com (repeatable; none: any)"},
    {"anthropic-key", &Options::anthropicKey,
     "Anthropic API key for AI-assisted control (or set ANTHROPIC_API_KEY)"},
    {"anyone-api", &Options::anyoneAPI, "Anyone REST API base URL"},
    {"anyone-relay-fingerprint", &Options::anyoneRelayFingerprint,
     "Anyone relay fingerprint co-located with this hub (shows relay status + rewards in the "
     "dashboard)"},
    {"anyone-relay-wallet", &Options::anyoneRelayWallet,
     "Anyone relay operator wallet (optional; for display/links)"},
    {"drain-timeout", &Options::drainTimeout,
     "with --nats: how long the drain on SIGTERM may take before the hub exits"},
    {"ice-server", &Options::iceServers,
     "external ICE server as urls,username,credential (repeatable; e.g. a coturn)"},
    {"mesh-max-peers", &Options::meshMaxPeers,
     "mesh peers the hub keeps in all wallets together; an enrolment past it is refused"},
    {"metrics-addr", &Options::metricsAddr,
     "listen address for Prometheus metrics at /metrics, e.g. 127.0.0.1:9100 (empty: off)"},
    {"nats", &Options::nats,
     "comma-separated NATS URLs; run as one of several hubs sharing devices and the mesh"},
    {"nats-creds", &Options::natsCreds,
     "with --nats: NATS credentials file (JWT and NKey seed) to connect with"},
    {"nats-tls-ca", &Options::natsTlsCA,
     "with --nats: CA certificates (PEM) that sign the NATS servers' certificates; turns on TLS"},
    {"no-wallet-auth", &Options::noWalletAuth, "disable Solana wallet authentication (dev only)"},
    {"node-id", &Options::nodeId,
     "this hub's name among the hubs of --nats (default: host name and a random suffix)"},
    {"register-timeout", &Options::registerTimeout,
     "how long a WebSocket client may take to register (and pass wallet authentication) before it is "
     "closed with 1008 (0: no limit)"},
    {"stun", &Options::stun, "comma-separated STUN URLs advertised to clients (empty to disable)"},
    {"tls-cert", &Options::tlsCert, "path to a TLS certificate (PEM); with --tls-key enables HTTPS/WSS"},
    {"tls-key", &Options::tlsKey, "path to the TLS private key (PEM)"},
    {"token", &Options::token,
     "shared secret required on /ws as ?token=... (or set HUB_TOKEN); empty disables auth"},
    {"turn", &Options::turn, "run an embedded TURN/STUN relay for guaranteed connectivity"},
    {"turn-allow-peer", &Options::turnAllowPeers,
     "CIDR range the embedded TURN relay may reach although it is private (repeatable)"},
    {"turn-port", &Options::turnPort, "embedded TURN/STUN UDP+TCP port"},
    {"turn-public-ip", &Options::turnPublicIP,
     "public IP clients use to reach the embedded TURN relay (required with --turn)"},
    {"turn-realm", &Options::turnRealm, "embedded TURN realm"},
    {"turn-secret", &Options::turnSecret,
     "shared secret for ephemeral TURN credentials (or set HUB_TURN_SECRET; defaults to --token)"},
    {"turn-tcp-per-ip", &Options::turnTcpPerIP, "embedded TURN TCP connections one address may hold"},
    {"turn-tls-host", &Options::turnTlsHost,
     "DNS name (in the TLS certificate) under which clients reach TURN over TLS on --addr; adds a "
     "turns: URL (needs TLS and --turn)"},
    {"turn-tls-port", &Options::turnTlsPort,
     "port clients see for TURN over TLS, when it is not the port of --addr (forwarded from 443)"},
    {"turn-total-quota", &Options::turnTotalQuota, "embedded TURN allocations in all"},
    {"turn-ttl", &Options::turnTTL, "lifetime of issued TURN credentials"},
    {"turn-user-quota", &Options::turnUserQuota, "embedded TURN allocations per username"},
    {"web", &Options::web, "directory of the dashboard static export to serve at / (optional)"},
    {"ws-per-ip", &Options::wsPerIP, "WebSocket connections one address may hold (0: no limit)"},
}};

// Exact, case-sensitive match: an abbreviation such as "turn-pub" is not found. The result points
// into the static table, so it stays valid; null means there is no such option.
const OptionDef* findOption(std::string_view name)
{
  for (const auto& o : optionTable)
    if (o.name == name)
      return &o;
  return nullptr;
}

// Decides in parseOptions() whether the option may stand alone or must have a value.
bool isBool(const OptionDef& o)
{
  return std::holds_alternative<bool Options::*>(o.field);
}

// Exactly the truth words operators know from Go tools; "yes"/"on" are errors.
common::Result<bool> parseBool(std::string_view s)
{
  // Just these spellings count: "tRUE" is in neither list and ends in the error below.
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), s) != yes.end())
    return true;
  if (std::find(no.begin(), no.end(), s) != no.end())
    return false;
  return Error("parse error");
}

// Stores a non-Boolean value. The error is the one the diagnostic names
// ("parse error" or "value out of range"); text options never fail.
common::Status setValue(Options& opts, const OptionDef& o, std::string_view value)
{
  // One overload per alternative of Field. A new kind added to Field fails to compile here, in
  // kindWord() and in defaultSuffix() until each has an overload for it.
  struct Visitor
  {
    Options& opts;
    std::string_view value;

    common::Status operator()(std::string Options::*m) const
    {
      opts.*m = std::string(value);
      return {};
    }
    common::Status operator()(bool Options::*m) const
    {
      // Parsed before anything is stored, so a bad word leaves the member as it was.
      auto b = parseBool(value);
      if (!b)
        return b.error();
      opts.*m = *b;
      return {};
    }
    common::Status operator()(std::int64_t Options::*m) const
    {
      // The number's own error goes up unchanged and ends the diagnostic line. Limits particular
      // to one option, such as the range of a port, are not applied here.
      auto n = common::parseInt64(value);
      if (!n)
        return n.error();
      opts.*m = *n;
      return {};
    }
    common::Status operator()(std::chrono::nanoseconds Options::*m) const
    {
      // The duration's own wording stays internal: the diagnostic says "parse error".
      auto d = parseDuration(value);
      if (!d)
        return Error("parse error");
      opts.*m = *d;
      return {};
    }
    common::Status operator()(ice::IceServerFlag Options::*m) const
    {
      (opts.*m).Set(std::string(value));
      return {};
    }
    // Appends where the other overloads for plain values overwrite, so a repeated option keeps
    // every value in command-line order. An empty value, as in "--allowed-origin=", is appended
    // too.
    common::Status operator()(std::vector<std::string> Options::*m) const
    {
      (opts.*m).emplace_back(value);
      return {};
    }
  };
  return std::visit(Visitor{opts, value}, o.field);
}

// The empty word for a Boolean makes usage() print the bare name, which matches the parser: a
// Boolean takes no separate argument.
std::string_view kindWord(const OptionDef& o)
{
  struct Visitor
  {
    std::string_view operator()(std::string Options::*) const { return "string"; }
    std::string_view operator()(bool Options::*) const { return ""; }
    std::string_view operator()(std::int64_t Options::*) const { return "int"; }
    std::string_view operator()(std::chrono::nanoseconds Options::*) const { return "duration"; }
    std::string_view operator()(ice::IceServerFlag Options::*) const { return "value"; }
    std::string_view operator()(std::vector<std::string> Options::*) const { return "value"; }
  };
  return std::visit(Visitor{}, o.field);
}

// The " (default ...)" suffix, empty when the default is the kind's zero.
std::string defaultSuffix(const OptionDef& o)
{
  // A default-constructed Options is the source of the printed defaults, so changing an
  // initialiser in the struct changes the usage text with it. For example turnPort yields "
  // (default 3478)" and turnTTL " (default 12h0m0s)", while turnTlsPort, being 0, yields nothing.
  static const Options defaults;
  struct Visitor
  {
    std::string operator()(std::string Options::*m) const
    {
      const auto& v = defaults.*m;
      return v.empty() ? std::string() : fmt::format(" (default {})", quote(v));
    }
    std::string operator()(bool Options::*m) const
    {
      return defaults.*m ? std::string(" (default true)") : std::string();
    }
    std::string operator()(std::int64_t Options::*m) const
    {
      auto v = defaults.*m;
      return v == 0 ? std::string() : fmt::format(" (default {})", v);
    }
    std::string operator()(std::chrono::nanoseconds Options::*m) const
    {
      auto v = defaults.*m;
      return v.count() == 0 ? std::string() : fmt::format(" (default {})", formatDuration(v));
    }
    std::string operator()(ice::IceServerFlag Options::*) const { return {}; }
    std::string operator()(std::vector<std::string> Options::*) const { return {}; }
  };
  return std::visit(Visitor{}, o.field);
}

} // namespace

// One object for the whole run, built on first use: parseOptions() returns it and callers compare
// against it.
const Error& errHelp()
{
  static const Error e("flag: help requested");
  return e;
}

// Walks the arguments once, with `i` at the next unread one. Each round strips the dashes, splits
// off an "=value", finds the table row and stores through setValue(). With "--addr=:80 -turn x",
// addr becomes ":80", turn becomes true, and "x" ends the loop.
common::Result<Options> parseOptions(std::span<const std::string_view> args)
{
  Options opts;
  std::size_t i = 0;
  while (i < args.size())
  {
    // An empty argument and a lone "-" are too short to be options, so they end parsing as a plain
    // word does.
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-')
      break; // first non-option: it and everything after it are ignored
    std::size_t dashes = 1;
    if (s[1] == '-')
    {
      dashes = 2;
      if (s.size() == 2)
        break; // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    // Refuses "---x" and "-=x", and quotes the argument as typed, dashes included.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Error(fmt::format("bad flag syntax: {}", s));
    // Moved on before the value is looked for, so that args[i] below is the argument after the
    // name.
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos)
    {
      // Cut before `name` is shortened, as both are slices of it. Only the first "=" splits, so a
      // value may contain more of them. "--stun=" gives an empty value with hasValue set, which
      // clears the list and leaves the next argument alone.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionDef* o = findOption(name);
    if (o == nullptr)
    {
      // Tested only after the lookup failed, so a table row named "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help")
        return errHelp();
      return Error(fmt::format("flag provided but not defined: -{}", name));
    }

    if (isBool(*o))
    {
      // A Boolean never takes the next argument: "--turn false" is --turn
      // followed by the non-option "false".
      if (!hasValue)
        value = "true";
      if (auto st = setValue(opts, *o, value); !st)
        return Error::wrap(fmt::format("invalid boolean value {} for -{}", quote(value), name), st.error());
      continue;
    }

    if (!hasValue)
    {
      // `i` is already past the name, so reaching the end means that the name was the last
      // argument.
      if (i == args.size())
        return Error(fmt::format("flag needs an argument: -{}", name));
      // Taken as it stands, even if it looks like an option: "--addr --turn" sets addr to "--turn"
      // and leaves turn off.
      value = args[i++];
    }
    if (auto st = setValue(opts, *o, value); !st)
      return Error(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, st.error().text()));
  }
  // Options that depend on one another are not compared here. A --tls-cert without --tls-key, for
  // instance, parses well and is reported by featureLines().
  return opts;
}

// An entry reads "  -turn-port int", then on the next line the help followed by " (default 3478)".
// The order is the table's own; nothing is sorted here.
std::string usage(std::string_view program)
{
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : optionTable)
  {
    out += "  -";
    out += o.name;
    if (auto kind = kindWord(o); !kind.empty())
    {
      out += ' ';
      out += kind;
    }
    // Every name here is longer than one letter, so the help always goes on
    // its own line, indented by four spaces and a tab.
    out += "\n    \t";
    out += o.help;
    out += defaultSuffix(o);
    out += '\n';
  }
  return out;
}

// Adds up number-and-unit pairs as unsigned nanoseconds and applies the sign last. "1h30m" is
// 3,600,000,000,000 + 1,800,000,000,000. Units may come in any order and may repeat.
common::Result<std::chrono::nanoseconds> parseDuration(std::string_view orig)
{
  // 2^63 is the magnitude of the most negative count and one more than the largest positive one.
  // The loop allows it for both signs, and the end of the function refuses it for positive values.
  constexpr std::uint64_t max = std::uint64_t{1} << 63;
  auto invalid = [orig] { return Error("time: invalid duration " + quote(orig)); };

  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+'))
  {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" and "+0" pass
  // as well, but "0.0" lacks a unit.
  if (s == "0")
    return std::chrono::nanoseconds{0};
  if (s.empty())
    return invalid();

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty())
  {
    // Can fail only in the first round, as in "abc" or "--1s": the unit scan below stops just at a
    // digit, a dot or the end.
    if (!(s[0] == '.' || isDigit(s[0])))
      return invalid();

    // Whole part; more than 2^63 can never be a valid duration.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i)
    {
      // Checked ahead of the multiplication so that it cannot wrap. At the limit, v * 10 + 9 is
      // 2^63 + 1, which still fits and is caught by the second check.
      if (v > max / 10)
        return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > max)
        return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what 63 bits hold are read and dropped.
    std::uint64_t f = 0;
    // The power of ten that `f` has to be divided by: ".25" gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.')
    {
      s.remove_prefix(1);
      bool fracOverflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i)
      {
        // Skips the arithmetic but lets `i` advance, so the dropped digits are still removed and
        // the unit is found after them.
        if (fracOverflow)
          continue;
        if (f > (max - 1) / 10)
        {
          fracOverflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > max)
        {
          fracOverflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      // Digits on one side of the dot are enough: "1.s" and ".5s" are both valid.
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post)
      return invalid(); // "." or ".s"

    // The unit is everything up to the next digit or dot. In "1h 30m" it is therefore "h " with
    // the space, which is unknown.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u]))
      ++u;
    if (u == 0)
      return Error("time: missing unit in duration " + quote(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);

    std::uint64_t unit = 0;
    // Microseconds have two non-ASCII spellings, the micro sign U+00B5 and the Greek mu U+03BC,
    // which look alike. Units are case-sensitive, and hours are the largest.
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs")
      unit = 1'000;
    else if (unitText == "ms")
      unit = 1'000'000;
    else if (unitText == "s")
      unit = 1'000'000'000;
    else if (unitText == "m")
      unit = 60'000'000'000;
    else if (unitText == "h")
      unit = 3'600'000'000'000;
    else
      return Error("time: unknown unit " + quote(unitText) + " in duration " + quote(orig));

    // Divides rather than multiplies so that the test itself cannot overflow. For hours the limit
    // is 2562047, so "2562048h" is refused.
    if (v > max / unit)
      return invalid();
    v *= unit;
    // For "1.5s", f = 5 and scale = 10 add 5 * (1,000,000,000 / 10) = 500,000,000. The cast drops
    // what is below a nanosecond, so "0.5ns" becomes 0.
    if (f > 0)
    {
      // Double precision is enough for nanosecond accuracy even for hours.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > max)
        return invalid();
    }
    total += v;
    if (total > max)
      return invalid();
  }
  // 2^63 has no positive int64 form to negate, so that one total maps straight to the minimum.
  if (neg)
    return std::chrono::nanoseconds{total == max ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(total)};
  if (total > max - 1)
    return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

// Takes one piece per round: "stun:a, ,stun:b" yields two entries and an empty string yields none.
std::vector<std::string> stunList(std::string_view stun)
{
  std::vector<std::string> out;
  while (true)
  {
    auto comma = stun.find(',');
    // Without a comma left, find() gives npos and substr() takes the whole rest, so the last piece
    // needs no special case.
    auto piece = common::trimSpace(stun.substr(0, comma));
    if (!piece.empty())
      out.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    stun.remove_prefix(comma + 1);
  }
  return out;
}

// Strips fraction, seconds, minutes and hours from the low end, putting each in front of `out`.
// Ninety minutes leave 5400 s: "0s", then "30m0s", then "1h30m0s".
std::string formatDuration(std::chrono::nanoseconds d)
{
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // The magnitude of the most negative value still fits unsigned.
  std::uint64_t u = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  // Built back to front, as the fraction decides what precedes it.
  std::string out;
  // Writes the lowest `prec` decimal digits of `v` as a fraction without its trailing zeros, and
  // returns what is above them. For v = 1500 and prec = 3 it writes ".5" and returns 1; if all the
  // digits are zero it writes nothing, not even the dot.
  auto frac = [&out](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i)
    {
      auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print)
        out.insert(out.begin(), digit);
      v /= 10;
    }
    if (print)
      out.insert(out.begin(), '.');
    return v;
  };
  auto whole = [&out](std::uint64_t v) { out.insert(0, std::to_string(v)); };

  constexpr std::uint64_t second = 1'000'000'000;
  if (u < second)
  {
    // Returned early, as the branch below would print "0ns".
    if (u == 0)
      return "0s";
    int prec = 0;
    if (u < 1'000)
      out = "ns";
    else if (u < 1'000'000)
    {
      out = "\u00b5s";
      prec = 3;
    }
    else
    {
      out = "ms";
      prec = 6;
    }
    // frac() runs first, as the argument, so its digits are in place before whole() puts the
    // integer part in front of them.
    whole(frac(u, prec));
  }
  else
  {
    out = "s";
    u = frac(u, 9);
    whole(u % 60);
    u /= 60;
    // Minutes and hours appear only once there are any, but lower units then stay even at zero, as
    // in "12h0m0s". Hours are not split into days.
    if (u > 0)
    {
      out.insert(out.begin(), 'm');
      whole(u % 60);
      u /= 60;
      if (u > 0)
      {
        out.insert(out.begin(), 'h');
        whole(u);
      }
    }
  }
  if (neg)
    out.insert(out.begin(), '-');
  return out;
}

} // namespace hub::app
