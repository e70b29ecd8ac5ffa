#pragma once
// The hub's command line: the option values, their parser and the usage text.
//
// The syntax is the one operators of Go tools already type: one or two
// dashes, "=value" or the next argument, Booleans only with "=", last value
// wins, parsing stops at the first non-option or "--". The parser only
// returns values; printing and exiting belong to the caller, so it can be
// fuzzed and tested in process.

#include "common/error.hpp"
#include "ice/ice.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hub::app {

/// Every option of the hub with its default. Filled once at start-up and
/// never changed afterwards.
struct Options
{
  std::string addr = ":6001";
  std::string token;
  std::string web;
  std::string tlsCert;
  std::string tlsKey;
  std::string anthropicKey;
  std::string aiModel = "claude-opus-4-8";
  bool noWalletAuth = false;
  std::string stun = "stun:stun.l.google.com:19302";
  ice::IceServerFlag iceServers;
  bool turn = false;
  std::string turnPublicIP;
  std::int64_t turnPort = 3478;
  std::string turnRealm = "quillbrook";
  std::string turnSecret;
  std::chrono::nanoseconds turnTTL = std::chrono::hours(12);
  std::vector<std::string> turnAllowPeers;
  std::int64_t turnUserQuota = 100;
  std::int64_t turnTotalQuota = 10000;
  std::int64_t turnTcpPerIP = 256;
  std::string turnTlsHost;
  std::int64_t turnTlsPort = 0; // 0: the port of addr
  std::string anyoneRelayFingerprint;
  std::string anyoneRelayWallet;
  std::string anyoneAPI = "https://api.ec.anyone.tech";
  std::string nats;      // comma-separated NATS URLs; empty: one hub alone
  std::string natsCreds; // credentials file for NATS; empty: none (or user and password in the URLs)
  std::string natsTlsCA; // CA file for the NATS servers' certificates; empty: tls:// URLs use the system's
  std::string nodeId;    // empty: host name and a random suffix
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(10);
  // How long a WebSocket connection may take to register (and authenticate);
  // zero or less: no limit.
  std::chrono::nanoseconds registerTimeout = std::chrono::seconds(30);
  std::string metricsAddr;
  std::int64_t meshMaxPeers = 1000000;
  std::vector<std::string> allowedOrigins; // empty: any Origin may open /ws
  std::int64_t wsPerIP = 256;              // 0: no limit
};

/// Returned by parseOptions for -h / -help (with one or two dashes): the
/// caller prints the usage and exits 0. Compare with Error::is().
const common::Error& errHelp();

/// Parses the arguments that follow the program name. On failure the error's
/// text is the one diagnostic line to print before the usage ("flag provided
/// but not defined: -x", "flag needs an argument: -addr", ...), or the error
/// is errHelp(). Never exits, never throws.
common::Result<Options> parseOptions(std::span<const std::string_view> args);

/// The usage text, byte for byte: "Usage of <program>:\n" and one entry per
/// option in name order, each ending in a line feed.
std::string usage(std::string_view program);

/// A duration such as "1h30m", "-1.5s", "300ms", "2us", "2µs" or a bare "0".
/// Errors, with `s` and the unit in their quoted form (common::quote):
/// "time: invalid duration {s}", "time: missing unit in duration {s}",
/// "time: unknown unit {unit} in duration {s}"; overflow is an invalid
/// duration.
common::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

/// The STUN list: `stun` cut at every comma, each piece trimmed, empty pieces
/// dropped, order kept. Pieces are not validated.
std::vector<std::string> stunList(std::string_view stun);

/// The duration as hours, minutes and seconds ("12h0m0s", "1.5s", "300ms", "0s").
std::string formatDuration(std::chrono::nanoseconds d);

} // namespace hub::app
