#pragma once
// The start-up log: one line per feature, so that an operator can read the
// configuration off it, and the lines of the listeners once they are bound.
// Plain functions of what start-up decided, so that every line is tested in
// process.

#include "app/options.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hub::app {

/// Both TLS files given. Half a configuration is no error: the operator is
/// warned and gets plain HTTP rather than no hub at all.
bool tlsConfigured(const Options& opts);

/// A fingerprint or a wallet of a co-located Anyone relay given.
bool anyoneConfigured(const Options& opts);

/// What start-up learned while building the features.
struct Built
{
  bool aiKey = false; // an API key, from the option or the environment
  bool token = false; // a shared secret, likewise
  enum class Ice
  {
    None,
    StunOnly,
    Turn
  } ice = Ice::None;
  std::int64_t turnPort = 0; // the relay's port, the one it got for port 0
};

/// The lines written once every feature is built, before the listener
/// opens: the dashboard, wallet auth, the gate, AI, ICE, Anyone, half TLS.
std::vector<std::string> featureLines(const Options& opts, const Built& built);

/// What the listener and the relay know once the listener is bound.
struct Bound
{
  unsigned short port = 0;                   // the listener's, 0 when binding failed
  std::string relayPolicy;                   // with --turn: the peer policy described
  std::int64_t turnTlsPort = 0;              // with --turn-tls-host: the port turns: URLs name
  std::uint64_t fileLimit = 0;               // the descriptor limit start-up raised to
  std::string descriptorLimit;               // the limit now, or "unlimited"
  std::size_t connectionCap = 0;             // http::connectionCap of the listener
  std::optional<unsigned short> metricsPort; // none with --metrics-addr: its listener failed
};

/// The lines written once the listener is bound, whether or not that
/// worked, so that an address with port 0 reads as the port it got. With
/// --metrics-addr and no metricsPort they stop where the metrics' fatal line
/// follows; a failed listener (port 0) is the fatal line itself and the
/// metrics are not tried.
std::vector<std::string> boundLines(const Options& opts, const Bound& bound);

/// `addr` as given, or with its port 0 replaced by `port`, the one bound.
std::string withPort(const std::string& addr, unsigned short port);

} // namespace hub::app
