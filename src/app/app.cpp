#include "app/app.hpp"

#include "ai/route.hpp"
#include "anyone/status_client.hpp"
#include "anyone/route.hpp"
#include "app/drain.hpp"
#include "app/metrics_route.hpp"
#include "app/options.hpp"
#include "app/ws_route.hpp"
#include "cluster/nats.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "common/strings.hpp"
#include "http/health.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "ice/ice.hpp"
#include "signaling/hub.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace hub::app {
namespace {

// A secret from the environment when its option is empty, so that a service
// manager can pass it without putting it on the command line, where every
// local user can read it. Neither is trimmed.
std::string orEnvironment(const std::string& option, const char* name)
{
  if (!option.empty())
    return option;
  const char* env = std::getenv(name);
  return env != nullptr ? env : "";
}

// The usage and the diagnostic line are not log lines: no date prefix.
void writeStderr(std::string_view text)
{
  while (!text.empty())
  {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every connection and relayed socket costs a descriptor, and the default
// soft limit (often 1024) would cap the hub far below what the host allows.
// The new limit holds for the whole process; the figure is logged.
std::uint64_t raiseFileLimit()
{
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return 0;
  if (lim.rlim_cur < lim.rlim_max)
  {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0)
      lim = want;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

// `addr` as given, or with its port 0 replaced by `port`, the one bound.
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

// The figures the hub's state holds, read at each scrape.
std::vector<metrics::StateGauge> stateGauges(const std::shared_ptr<signaling::Hub>& hub)
{
  return {
      {"hub_signaling_clients", "Registered signaling clients.",
       [hub] { return static_cast<double>(hub->count()); }},
      {"hub_signaling_wallets", "Wallets with at least one registered client.",
       [hub] { return static_cast<double>(hub->walletCount()); }},
      {"hub_mesh_peers", "Enrolled mesh peers.",
       [hub] { return static_cast<double>(hub->cluster().peerCount()); }},
      {"hub_mesh_addresses_left", "Mesh peers the hub can still take before --mesh-max-peers.",
       [hub] { return hub->cluster().addressesLeft(); }},
  };
}

// Runs the provider's Close if and when run() returns. A fatal end does not
// return, so this never runs on that path, and nothing needs it to: the
// relay's sockets end with the process.
class CloseAtEnd
{
public:
  explicit CloseAtEnd(std::shared_ptr<ice::Provider> p) : provider_(std::move(p)) {}
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;
  ~CloseAtEnd()
  {
    if (provider_)
      if (auto st = provider_->Close(); !st)
        common::logLine(st.error().text());
  }

private:
  std::shared_ptr<ice::Provider> provider_;
};

// The port a turns: URL names: --turn-tls-port, else the port of --addr.
// Checked before anything opens: the option makes no sense without TLS or
// without the relay it hands connections to. 0 without the option, and for
// an --addr with port 0, whose URL names the port the listener gets.
std::int64_t turnOverTlsPort(const Options& opts, bool tls)
{
  if (opts.turnTlsHost.empty())
  {
    if (opts.turnTlsPort != 0)
      common::fatalLine("hub: --turn-tls-port requires --turn-tls-host");
    return 0;
  }
  if (!tls)
    common::fatalLine("hub: --turn-tls-host requires TLS (--tls-cert and --tls-key)");
  if (!opts.turn)
    common::fatalLine("hub: --turn-tls-host requires --turn");
  if (opts.turnTlsPort != 0)
  {
    if (opts.turnTlsPort < 1 || opts.turnTlsPort > 65535)
      common::fatalf("hub: invalid --turn-tls-port {}", opts.turnTlsPort);
    return opts.turnTlsPort;
  }
  const auto colon = opts.addr.rfind(':');
  const std::string_view port =
      colon == std::string::npos ? std::string_view{} : std::string_view(opts.addr).substr(colon + 1);
  if (opts.addr.empty())
    return 443;
  if (port == "0")
    return 0;
  const auto n = common::parseInt64(port);
  if (!n || *n < 1 || *n > 65535 || port.front() == '+')
    common::fatalf("hub: --turn-tls-host needs --turn-tls-port: the port of --addr {} is not a number",
                   common::quote(opts.addr));
  return *n;
}

int start(int argc, char** argv)
{
  std::string_view program = argc > 0 ? argv[0] : "hub";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  auto parsed = parseOptions(args);
  if (!parsed)
  {
    if (parsed.error().is(errHelp()))
    {
      writeStderr(usage(program));
      return 0;
    }
    writeStderr(parsed.error().text() + "\n" + usage(program));
    return 2;
  }
  const Options opts = std::move(*parsed);

  const std::string aiKey = orEnvironment(opts.anthropicKey, "ANTHROPIC_API_KEY");
  const std::string token = orEnvironment(opts.token, "HUB_TOKEN");

  // Before anything is opened: the relay sizes its share from this limit.
  const std::uint64_t fileLimit = raiseFileLimit();

  // A missing TURN secret is caught before anything is opened or logged.
  std::vector<std::string> stun = stunList(opts.stun);
  std::string turnSecret = orEnvironment(opts.turnSecret, "HUB_TURN_SECRET");
  if (turnSecret.empty())
    turnSecret = token;
  if (opts.turn && turnSecret.empty())
    common::fatalLine("hub: --turn requires a secret (set --turn-secret or --token)");
  if (opts.meshMaxPeers < 0)
    common::fatalLine("hub: --mesh-max-peers must not be negative");
  std::vector<ice::Server> external = opts.iceServers.parsed();
  // Half a TLS configuration is not an error: the operator is warned and
  // gets plain HTTP rather than no hub at all.
  const bool tls = !opts.tlsCert.empty() && !opts.tlsKey.empty();
  const std::int64_t turnTlsPort = turnOverTlsPort(opts, tls);

  // With --turn this opens the relay's sockets; the relay logs its own line.
  ice::Config iceConfig;
  iceConfig.STUN = std::move(stun);
  iceConfig.External = std::move(external);
  iceConfig.TURNEnabled = opts.turn;
  iceConfig.PublicIP = opts.turnPublicIP;
  iceConfig.Port = opts.turnPort;
  // As with --addr, port 0 asks for a port the kernel picks, which the log then names.
  iceConfig.AnyPort = opts.turnPort == 0;
  iceConfig.ListenAddr = ""; // all IPv4 interfaces
  iceConfig.Realm = opts.turnRealm;
  iceConfig.Secret = turnSecret;
  iceConfig.TTL = opts.turnTTL;
  iceConfig.UserQuota = opts.turnUserQuota;
  iceConfig.TotalQuota = opts.turnTotalQuota;
  iceConfig.TCPPerIP = opts.turnTcpPerIP;
  iceConfig.AllowPeers = opts.turnAllowPeers;
  iceConfig.TLSHost = opts.turnTlsHost;
  iceConfig.TLSPort = turnTlsPort;
  auto madeProvider = ice::New(std::move(iceConfig));
  if (!madeProvider)
    common::fatalf("hub: ICE: {}", madeProvider.error().text());
  std::shared_ptr<ice::Provider> provider = std::move(*madeProvider);

  CloseAtEnd closeProvider(provider);

  anyone::Config anyoneConfig;
  anyoneConfig.APIBase = opts.anyoneAPI;
  anyoneConfig.Fingerprint = std::string(common::trimSpace(opts.anyoneRelayFingerprint));
  anyoneConfig.Wallet = std::string(common::trimSpace(opts.anyoneRelayWallet));
  const bool anyoneOn = !anyoneConfig.Fingerprint.empty() || !anyoneConfig.Wallet.empty();
  std::shared_ptr<anyone::StatusClient> anyoneClient = anyone::New(std::move(anyoneConfig));

  // The hub's coordinator works over a fixed prefix, so this cannot fail in
  // practice; were it to, there would be no hub to serve.
  std::shared_ptr<cluster::Link> link;
  if (!opts.nats.empty())
  {
    auto joined = joinCluster(opts);
    if (!joined)
      common::fatalf("hub: {}", joined.error().text());
    link = std::move(*joined);
  }
  else
  {
    auto local = cluster::NewLocal("100.100.0.0/16", static_cast<std::size_t>(opts.meshMaxPeers));
    if (!local)
      common::fatalf("hub: {}", local.error().text());
    link = std::move(*local);
  }
  auto madeHub = signaling::NewHub(!opts.noWalletAuth, provider, std::nullopt, std::move(link));
  if (!madeHub)
    common::fatalf("hub: {}", madeHub.error().text());
  std::shared_ptr<signaling::Hub> hub = std::move(*madeHub);

  // The route table is complete before the listener opens and never changes.
  auto router = std::make_shared<http::Router>();
  router->handle("/healthz", http::healthHandler());
  signaling::Timings timings;
  timings.registerTimeout =
      opts.registerTimeout > std::chrono::nanoseconds::zero()
          ? std::chrono::duration_cast<signaling::Timings::Duration>(opts.registerTimeout)
          : signaling::Timings::Duration::max();
  router->upgrade("/ws", wsRoute(token, hub, timings, WsLimits{opts.wsPerIP, opts.allowedOrigins}));
  // One byte over the cap still reaches the handler, which answers with the
  // route's CORS headers; the server refuses anything bigger unread.
  router->handle("/ai", ai::NewAIHandler(token, aiKey, opts.aiModel), ai::aiBody(token, !aiKey.empty()));
  router->handle("/anyone/status", anyone::statusHandler(anyoneClient));
  if (!opts.web.empty())
  {
    router->fallback(http::staticDashboard(opts.web));
    common::logf("Quillbrook hub: serving dashboard from {} at /", common::quote(opts.web));
  }

  // One line per feature, so an operator can read the configuration off the log.
  if (opts.noWalletAuth)
    common::logLine("Quillbrook hub: \u26a0 wallet auth DISABLED (--no-wallet-auth) \u2014 clients are "
                    "not identity-verified");
  else
    common::logLine("Quillbrook hub: wallet auth enabled (clients must sign a challenge with their "
                    "Solana wallet)");
  if (!token.empty())
    common::logLine("Quillbrook hub: shared-secret gate on (token required on /ws)");
  else
    common::logLine("Quillbrook hub: shared-secret gate off (no --token)");
  if (!aiKey.empty())
    common::logf("Quillbrook hub: AI-assisted control enabled (model {})", opts.aiModel);
  else
    common::logLine("Quillbrook hub: AI-assisted control disabled (no --anthropic-key / "
                    "ANTHROPIC_API_KEY)");
  // The provider reports the port it bound, so a zero --turn-port shows the one picked.
  if (provider->TURNEnabled())
    common::logf("Quillbrook hub: WebRTC ICE \u2014 embedded TURN relay ON, guaranteed connectivity "
                 "(advertising {}:{})",
                 opts.turnPublicIP, provider->config().Port);
  else if (provider->Enabled())
    common::logLine("Quillbrook hub: WebRTC ICE \u2014 STUN only, no TURN relay (direct-or-fail "
                    "across restrictive NATs)");
  else
    common::logLine("Quillbrook hub: WebRTC ICE \u2014 none advertised");
  if (anyoneOn)
    common::logLine("Quillbrook hub: Anyone relay status ON \u2014 this host also runs an Anyone "
                    "relay (earning $ANYONE); dashboard reads /anyone/status");

  if (!tls && (!opts.tlsCert.empty() || !opts.tlsKey.empty()))
    common::logLine("Quillbrook hub: \u26a0 both --tls-cert and --tls-key are required for TLS; "
                    "serving plain HTTP");

  // Serving returns only with an error, whose text alone is the fatal line.
  http::ServerOptions server;
  server.addr = opts.addr;
  server.tls = tls;
  server.tlsCert = opts.tlsCert;
  server.tlsKey = opts.tlsKey;
  if (!opts.turnTlsHost.empty())
    server.turnOverTls = [provider](http::TlsStream stream, std::string early) {
      provider->AdoptTls(std::move(stream), std::move(early));
    };
  // The rest of the start-up log is written once the listener is bound,
  // whether or not that worked, so that an address with port 0 reads as the
  // port it got (what a client, or a test, has to dial).
  std::unique_ptr<MetricsListener> metricsListener;
  server.bound = [&](unsigned short port) {
    common::logf("Quillbrook hub: signaling on {} (path /ws [{}], health /healthz)",
                 withPort(opts.addr, port), tls ? "wss" : "ws");
    if (provider->TURNEnabled())
      common::logf("Quillbrook hub: TURN relay peer policy: {}", provider->RelayPolicy());
    if (!opts.turnTlsHost.empty())
    {
      if (turnTlsPort == 0)
        provider->SetBoundTLSPort(port);
      common::logf("Quillbrook hub: TURN over TLS on {} beside HTTPS (advertising turns:{}:{}?transport=tcp)",
                   opts.addr.empty() ? std::string(":443") : withPort(opts.addr, port), opts.turnTlsHost,
                   turnTlsPort != 0 ? turnTlsPort : std::int64_t{port});
    }
    common::logf("Quillbrook hub: file descriptor limit {}", fileLimit);
    struct rlimit files
    {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    common::logf("Quillbrook hub: at most {} connections at once (descriptor limit {})",
                 http::connectionCap(server),
                 files.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(files.rlim_cur));
    // A listener that failed to open is the fatal line; the metrics are not tried.
    if (port != 0 && !opts.metricsAddr.empty())
    {
      auto exposition = std::make_shared<metrics::Exposition>(metrics::thisBuild(), stateGauges(hub));
      auto started = MetricsListener::start(opts.metricsAddr, std::move(exposition));
      if (!started)
        common::fatalf("hub: metrics: {}", started.error().text());
      metricsListener = std::move(*started);
      common::logf("Quillbrook hub: metrics on {} (path /metrics)",
                   withPort(opts.metricsAddr, metricsListener->port()));
    }
    if (!opts.nats.empty())
      common::logf("Quillbrook hub: one of several hubs over NATS ({} server URLs); SIGTERM drains "
                   "within {}",
                   cluster::splitURLs(opts.nats).size(), formatDuration(opts.drainTimeout));
  };
  if (!opts.nats.empty())
  {
    if (auto st = serveDraining(server, std::move(router), hub, opts.drainTimeout); !st)
      common::fatalLine(st.error().text());
    return 0;
  }
  if (auto st = http::serve(server, std::move(router)); !st)
    common::fatalLine(st.error().text());
  return 0;
}

} // namespace

int run(int argc, char** argv)
{
  // Hub code returns errors as values; this only catches what a library
  // throws on the way (an allocation, a thread that cannot be made), so that
  // it ends the process as a fatal line rather than an abort.
  try
  {
    return start(argc, argv);
  }
  catch (const std::exception& e)
  {
    common::fatalf("hub: {}", e.what());
  }
}

} // namespace hub::app
