/*
 * Composes the start-up log as lists of lines and leaves printing to the caller. featureLines()
 * needs only the options and the outcome in Built, while boundLines() also needs figures such as
 * the port from Bound. The small helpers decide how TLS, the relay status and an address are
 * shown.
 */
#include "app/startup_log.hpp"

#include "cluster/nats.hpp"
#include "common/quote.hpp"
#include "common/strings.hpp"

#include <fmt/format.h>

namespace hub::app {

// Looks only at whether both paths are given, not at the files.
bool tlsConfigured(const Options& opts)
{
  return !opts.tlsCert.empty() && !opts.tlsKey.empty();
}

// Either value is enough, and one of blanks alone counts as unset.
bool anyoneConfigured(const Options& opts)
{
  return !common::trimSpace(opts.anyoneRelayFingerprint).empty() ||
         !common::trimSpace(opts.anyoneRelayWallet).empty();
}

// Replaces a requested port 0 by the real one: ":0" with port 43121 becomes ":43121". ":6001" and
// an address ending in ":" come back unchanged, as does any address while `port` is 0. Searching
// for the last colon keeps "[::1]:0" in one piece.
std::string withPort(const std::string& addr, unsigned short port)
{
  const auto colon = addr.rfind(':');
  if (port == 0 || colon == std::string::npos)
    return addr;
  const std::string_view given = std::string_view(addr).substr(colon + 1);
  if (given.empty() || given.find_first_not_of('0') != std::string_view::npos)
    return addr;
  return addr.substr(0, colon + 1) + std::to_string(port);
}

std::vector<std::string> featureLines(const Options& opts, const Built& built)
{
  std::vector<std::string> lines;
  if (!opts.web.empty())
    lines.push_back(fmt::format("Quillbrook hub: serving dashboard from {} at /", common::quote(opts.web)));
  if (opts.noWalletAuth)
    lines.emplace_back("Quillbrook hub: \u26a0 wallet auth DISABLED (--no-wallet-auth) \u2014 clients are "
                       "not identity-verified");
  else
    lines.emplace_back("Quillbrook hub: wallet auth enabled (clients must sign a challenge with their "
                       "Solana wallet)");
  // Asks `built`, not opts.token, as the option's help also lets HUB_TOKEN supply the secret.
  if (built.token)
    lines.emplace_back("Quillbrook hub: shared-secret gate on (token required on /ws)");
  else
    lines.emplace_back("Quillbrook hub: shared-secret gate off (no --token)");
  if (built.aiKey)
    lines.push_back(fmt::format("Quillbrook hub: AI-assisted control enabled (model {})", opts.aiModel));
  else
    lines.emplace_back("Quillbrook hub: AI-assisted control disabled (no --anthropic-key / "
                       "ANTHROPIC_API_KEY)");
  switch (built.ice)
  {
  case Built::Ice::Turn:
    lines.push_back(fmt::format("Quillbrook hub: WebRTC ICE \u2014 embedded TURN relay ON, guaranteed "
                                "connectivity (advertising {}:{})",
                                opts.turnPublicIP, built.turnPort));
    break;
  case Built::Ice::StunOnly:
    lines.emplace_back("Quillbrook hub: WebRTC ICE \u2014 STUN only, no TURN relay (direct-or-fail "
                       "across restrictive NATs)");
    break;
  case Built::Ice::None:
    lines.emplace_back("Quillbrook hub: WebRTC ICE \u2014 none advertised");
    break;
  }
  if (anyoneConfigured(opts))
    lines.emplace_back("Quillbrook hub: Anyone relay status ON \u2014 this host also runs an Anyone "
                       "relay (earning $ANYONE); dashboard reads /anyone/status");
  // True when exactly one of the two paths is set, as both together make tlsConfigured() true.
  if (!tlsConfigured(opts) && (!opts.tlsCert.empty() || !opts.tlsKey.empty()))
    lines.emplace_back("Quillbrook hub: \u26a0 both --tls-cert and --tls-key are required for TLS; "
                       "serving plain HTTP");
  return lines;
}

std::vector<std::string> boundLines(const Options& opts, const Bound& bound)
{
  std::vector<std::string> lines;
  const unsigned short port = bound.port;
  lines.push_back(fmt::format("Quillbrook hub: signaling on {} (path /ws [{}], health /healthz)",
                              withPort(opts.addr, port), tlsConfigured(opts) ? "wss" : "ws"));
  if (opts.turn)
    lines.push_back(fmt::format("Quillbrook hub: TURN relay peer policy: {}", bound.relayPolicy));
  // The two ports can differ: listening on ":6001" with bound.turnTlsPort at 443 prints ":6001" as
  // the address but advertises 443. A turnTlsPort of 0 falls back to the listening port, and an
  // empty address is shown as ":443".
  if (!opts.turnTlsHost.empty())
    lines.push_back(fmt::format(
        "Quillbrook hub: TURN over TLS on {} beside HTTPS (advertising turns:{}:{}?transport=tcp)",
        opts.addr.empty() ? std::string(":443") : withPort(opts.addr, port), opts.turnTlsHost,
        bound.turnTlsPort != 0 ? bound.turnTlsPort : std::int64_t{port}));
  lines.push_back(fmt::format("Quillbrook hub: file descriptor limit {}", bound.fileLimit));
  lines.push_back(fmt::format("Quillbrook hub: at most {} connections at once (descriptor limit {})",
                              bound.connectionCap, bound.descriptorLimit));
  if (port != 0 && !opts.metricsAddr.empty())
  {
    if (!bound.metricsPort)
      return lines;
    lines.push_back(fmt::format("Quillbrook hub: metrics on {} (path /metrics)",
                                withPort(opts.metricsAddr, *bound.metricsPort)));
  }
  // Prints how many URLs there are, not the URLs, which may carry a user and password.
  if (!opts.nats.empty())
    lines.push_back(fmt::format("Quillbrook hub: one of several hubs over NATS ({} server URLs); SIGTERM "
                                "drains within {}",
                                cluster::splitURLs(opts.nats).size(), formatDuration(opts.drainTimeout)));
  return lines;
}

} // namespace hub::app
