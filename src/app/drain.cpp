#include "app/drain.hpp"

#include "app/serve.hpp"
#include "cluster/nats.hpp"
#include "cluster/wire.hpp"
#include "common/crypto.hpp"
#include "common/logger.hpp"
#include "http/health.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <csignal>
#include <optional>

#include <unistd.h>

namespace hub::app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Re-checks every few milliseconds whether the drained hub has let go of
// every client, and stops the I/O context when it has or time is up.
struct DrainWatch
{
  asio::io_context& ioc;
  asio::steady_timer timer;
  std::shared_ptr<signaling::Hub> hub;
  Clock::time_point deadline;

  void arm()
  {
    timer.expires_after(std::chrono::milliseconds(20));
    timer.async_wait([this](boost::system::error_code ec) {
      if (ec)
        return;
      // Every client, registered or not, has had its Close written.
      if ((hub->count() == 0 && hub->openCount() == 0) || Clock::now() >= deadline)
      {
        common::logf("Quillbrook hub: drained ({} clients left)", hub->count());
        ioc.stop();
        return;
      }
      arm();
    });
  }
};

} // namespace

std::string defaultNodeId()
{
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "hub");
  unsigned char suffix[3] = {};
  common::randomBytes(suffix);
  return std::string(host) + "-" +
         cluster::hex(std::string_view(reinterpret_cast<const char*>(suffix), sizeof suffix));
}

common::Result<std::shared_ptr<cluster::Link>> joinCluster(const Options& opts)
{
  cluster::NatsConfig cfg;
  cfg.urls = cluster::splitURLs(opts.nats);
  cfg.node = opts.nodeId.empty() ? defaultNodeId() : opts.nodeId;
  cfg.maxPeers = static_cast<std::size_t>(opts.meshMaxPeers);
  cfg.credsFile = opts.natsCreds;
  cfg.tlsCA = opts.natsTlsCA;
  auto link = cluster::Nats::Connect(std::move(cfg));
  if (!link)
    return link.error();
  return std::shared_ptr<cluster::Link>(std::move(*link));
}

common::Status serveDraining(const http::ServerOptions& options, std::shared_ptr<const http::Router> router,
                             std::shared_ptr<signaling::Hub> hub, std::chrono::nanoseconds drainTimeout)
{
  const unsigned threads = servingThreads(options);
  asio::io_context ioc(static_cast<int>(threads));
  // From the signal on, /healthz tells whoever still asks, on a connection
  // kept alive from before, that this hub is going.
  auto draining = std::make_shared<std::atomic<bool>>(false);
  auto routes = std::make_shared<http::Router>(*router);
  routes->handle("/healthz", http::healthHandler(draining));
  http::Server server(ioc, options, std::move(routes));
  if (auto opened = server.open(); !opened)
    return opened;

  std::optional<common::Error> failure;
  server.start([&](common::Error e) {
    // Closing the listener for the drain ends accepting too; that is no failure.
    if (draining->load())
      return;
    failure = std::move(e);
    ioc.stop();
  });

  DrainWatch watch{ioc, asio::steady_timer(ioc), hub, {}};
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code ec, int signo) {
    if (ec)
      return;
    draining->store(true);
    common::logf("Quillbrook hub: signal {}: draining {} clients (at most {})", signo, hub->count(),
                 formatDuration(drainTimeout));
    // Order matters: no newcomer may arrive, the other hubs forget this
    // one's devices before they see them leave one by one, then the clients
    // are told to go (they reconnect to another hub behind the name).
    server.close();
    hub->cluster().leave();
    hub->closeAll();
    watch.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(drainTimeout);
    watch.arm();
  });

  runServing(ioc, threads);
  if (failure)
    return *failure;
  return {};
}

} // namespace hub::app
