#include "app/app.hpp"

#include "ai/route.hpp"
#include "anyone/status_client.hpp"
#include "anyone/route.hpp"
#include "app/drain.hpp"
#include "app/metrics_route.hpp"
#include "app/options.hpp"
#include "app/serve.hpp"
#include "app/startup_log.hpp"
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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// Everything start-up decides before it opens anything.
struct Plan
{
  Options opts;
  std::string aiKey;
  std::string token;
  bool tls = false;
  std::int64_t turnTlsPort = 0;
  ice::Config ice;
  anyone::Config anyone;
  signaling::Timings timings;
};

// What the hub serves with, in the order it is built: the relay's Close runs
// after the hub has gone and before the provider does.
struct Parts
{
  std::shared_ptr<ice::Provider> provider;
  std::unique_ptr<CloseAtEnd> closeProvider;
  std::shared_ptr<anyone::StatusClient> anyoneClient;
  std::shared_ptr<signaling::Hub> hub;
  std::shared_ptr<http::Router> router;
};

// The options, or the exit status for -h and for a bad command line, after
// the usage.
std::variant<Options, int> parse(int argc, char** argv)
{
  std::string_view program = argc > 0 ? argv[0] : "hub";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  auto parsed = parseOptions(args);
  if (parsed)
    return std::move(*parsed);
  if (parsed.error().is(errHelp()))
  {
    writeStderr(usage(program));
    return 0;
  }
  writeStderr(parsed.error().text() + "\n" + usage(program));
  return 2;
}

// The secrets from the environment and every setting checked: a bad one is
// fatal here, before anything is opened or logged.
Plan plan(Options opts)
{
  Plan p;
  p.aiKey = orEnvironment(opts.anthropicKey, "ANTHROPIC_API_KEY");
  p.token = orEnvironment(opts.token, "HUB_TOKEN");
  const std::string& token = p.token;

  std::vector<std::string> stun = stunList(opts.stun);
  std::string turnSecret = orEnvironment(opts.turnSecret, "HUB_TURN_SECRET");
  if (turnSecret.empty())
    turnSecret = token;
  if (opts.turn && turnSecret.empty())
    common::fatalLine("hub: --turn requires a secret (set --turn-secret or --token)");
  if (opts.meshMaxPeers < 0)
    common::fatalLine("hub: --mesh-max-peers must not be negative");
  std::vector<ice::Server> external = opts.iceServers.parsed();
  const bool tls = p.tls = tlsConfigured(opts);
  const std::int64_t turnTlsPort = p.turnTlsPort = turnOverTlsPort(opts, tls);

  ice::Config& iceConfig = p.ice;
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

  anyone::Config& anyoneConfig = p.anyone;
  anyoneConfig.APIBase = opts.anyoneAPI;
  anyoneConfig.Fingerprint = std::string(common::trimSpace(opts.anyoneRelayFingerprint));
  anyoneConfig.Wallet = std::string(common::trimSpace(opts.anyoneRelayWallet));

  signaling::Timings& timings = p.timings;
  timings.registerTimeout =
      opts.registerTimeout > std::chrono::nanoseconds::zero()
          ? std::chrono::duration_cast<signaling::Timings::Duration>(opts.registerTimeout)
          : signaling::Timings::Duration::max();
  p.opts = std::move(opts);
  return p;
}

// Opens the relay (which logs its own line), joins the cluster, makes the
// hub and the route table, which is complete before the listener opens and
// never changes.
Parts build(Plan& p)
{
  const Options& opts = p.opts;
  Parts parts;
  // The relay's sockets and threads run on a context of their own: a burst
  // of datagrams must not wait behind HTTP work, nor HTTP behind it.
  if (opts.turn)
    p.ice.RelayContext = std::make_shared<boost::asio::io_context>();
  auto madeProvider = ice::New(std::move(p.ice));
  if (!madeProvider)
    common::fatalf("hub: ICE: {}", madeProvider.error().text());
  parts.provider = std::move(*madeProvider);
  parts.closeProvider = std::make_unique<CloseAtEnd>(parts.provider);
  parts.anyoneClient = anyone::New(std::move(p.anyone));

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
  auto madeHub = signaling::NewHub(!opts.noWalletAuth, parts.provider, std::nullopt, std::move(link));
  if (!madeHub)
    common::fatalf("hub: {}", madeHub.error().text());
  parts.hub = std::move(*madeHub);

  auto& router = parts.router = std::make_shared<http::Router>();
  router->handle("/healthz", http::healthHandler());
  router->upgrade("/ws", wsRoute(p.token, parts.hub, p.timings, WsLimits{opts.wsPerIP, opts.allowedOrigins}));
  // One byte over the cap still reaches the handler, which answers with the
  // route's CORS headers; the server refuses anything bigger unread.
  router->handle("/ai", ai::NewAIHandler(p.token, p.aiKey, opts.aiModel),
                 ai::aiBody(p.token, !p.aiKey.empty()));
  router->handle("/anyone/status", anyone::statusHandler(parts.anyoneClient));
  if (!opts.web.empty())
    router->fallback(http::staticDashboard(opts.web));
  return parts;
}

Built::Ice iceMode(const ice::Provider& provider)
{
  if (provider.TURNEnabled())
    return Built::Ice::Turn;
  return provider.Enabled() ? Built::Ice::StunOnly : Built::Ice::None;
}

void logLines(const std::vector<std::string>& lines)
{
  for (const auto& line : lines)
    common::logLine(line);
}

// Serves for the life of the process; returns 0 only once a drain is done.
int serveHub(const Plan& p, Parts& parts, std::uint64_t fileLimit)
{
  const Options& opts = p.opts;
  const std::shared_ptr<ice::Provider>& provider = parts.provider;
  // The provider reports the port it bound, so a zero --turn-port shows the one picked.
  logLines(featureLines(
      opts, Built{!p.aiKey.empty(), !p.token.empty(), iceMode(*provider), provider->config().Port}));

  http::ServerOptions server;
  server.addr = opts.addr;
  server.tls = p.tls;
  server.tlsCert = opts.tlsCert;
  server.tlsKey = opts.tlsKey;
  if (!opts.turnTlsHost.empty())
    server.turnOverTls = [provider](http::TlsStream stream, std::string early) {
      provider->AdoptTls(std::move(stream), std::move(early));
    };
  std::unique_ptr<MetricsListener> metricsListener;
  server.bound = [&](unsigned short port) {
    if (!opts.turnTlsHost.empty() && p.turnTlsPort == 0)
      provider->SetBoundTLSPort(port);
    Bound bound;
    bound.port = port;
    if (provider->TURNEnabled())
      bound.relayPolicy = provider->RelayPolicy();
    bound.turnTlsPort = p.turnTlsPort;
    bound.fileLimit = fileLimit;
    struct rlimit files
    {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    bound.descriptorLimit =
        files.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(files.rlim_cur);
    bound.connectionCap = http::connectionCap(server);
    // A listener that failed to open is the fatal line; the metrics are not tried.
    std::optional<common::Error> metricsFailed;
    if (port != 0 && !opts.metricsAddr.empty())
    {
      auto exposition = std::make_shared<metrics::Exposition>(metrics::thisBuild(), stateGauges(parts.hub),
                                                              counterSections());
      if (auto started = MetricsListener::start(opts.metricsAddr, std::move(exposition)); started)
      {
        metricsListener = std::move(*started);
        bound.metricsPort = metricsListener->port();
      }
      else
        metricsFailed = started.error();
    }
    logLines(boundLines(opts, bound));
    if (metricsFailed)
      common::fatalf("hub: metrics: {}", metricsFailed->text());
  };
  // Serving returns only with an error, whose text alone is the fatal line.
  if (!opts.nats.empty())
  {
    if (auto st = serveDraining(server, std::move(parts.router), parts.hub, opts.drainTimeout); !st)
      common::fatalLine(st.error().text());
    return 0;
  }
  if (auto st = serve(server, std::move(parts.router)); !st)
    common::fatalLine(st.error().text());
  return 0;
}

int start(int argc, char** argv)
{
  auto parsed = parse(argc, argv);
  if (const int* status = std::get_if<int>(&parsed))
    return *status;
  Plan p = plan(std::get<Options>(std::move(parsed)));
  // Before anything is opened: the relay sizes its share from this limit.
  const std::uint64_t fileLimit = raiseFileLimit();
  Parts parts = build(p);
  return serveHub(p, parts, fileLimit);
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
