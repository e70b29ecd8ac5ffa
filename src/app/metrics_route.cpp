#include "app/metrics_route.hpp"

#include "ai/counters.hpp"
#include "anyone/counters.hpp"
#include "cluster/counters.hpp"
#include "common/http_reply.hpp"
#include "common/io_threads.hpp"
#include "common/logger.hpp"
#include "http/counters.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "signaling/counters.hpp"
#include "turn/counters.hpp"

#include <chrono>

namespace hub::app {

namespace {

namespace bhttp = boost::beast::http;

// Scrapers and a curl or two: a handful of connections is plenty, and the
// rest of the descriptors belong to the public side.
constexpr std::size_t maxScrapeConnections = 16;
// A scrape is one short request: a connection that has not sent one within
// this is let go, so idle or unfinished ones hold a place for this long at
// most and a scraper waiting at the cap is let in soon after.
constexpr std::chrono::seconds scrapeHeaderTimeout{2};
constexpr std::chrono::seconds scrapeIdleTimeout{5};

} // namespace

std::vector<metrics::Section> counterSections()
{
  return {http::writeCounters, signaling::writeCounters, turn::writeCounters,
          ai::writeCounters,   anyone::writeCounters,    cluster::writeCounters};
}

http::Handler metricsHandler(std::shared_ptr<metrics::Exposition> exposition)
{
  return [exposition =
              std::move(exposition)](const http::Request& req) -> boost::asio::awaitable<http::Response> {
    http::Response res{bhttp::status::ok, req.version()};
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head)
    {
      common::plainError(res, bhttp::status::method_not_allowed, "GET only");
      res.set(bhttp::field::allow, "GET, HEAD");
      co_return res;
    }
    res.set(bhttp::field::content_type, metrics::contentType);
    res.body() = exposition->render();
    co_return res;
  };
}

common::Result<std::unique_ptr<MetricsListener>>
MetricsListener::start(const std::string& addr, std::shared_ptr<metrics::Exposition> exposition)
{
  auto router = std::make_shared<http::Router>();
  router->handle("/metrics", metricsHandler(std::move(exposition)));
  http::ServerOptions options;
  options.addr = addr;
  options.maxConnections = maxScrapeConnections;
  options.headerTimeout = scrapeHeaderTimeout;
  options.idleTimeout = scrapeIdleTimeout;
  options.bodyTimeout = scrapeHeaderTimeout;
  options.writeTimeout = std::chrono::seconds(10);
  options.counted = false;

  std::unique_ptr<MetricsListener> l(new MetricsListener);
  l->server_ = std::make_unique<http::Server>(l->ioc_, std::move(options), std::move(router));
  if (auto st = l->server_->open(); !st)
    return st.error();
  l->server_->start([](common::Error e) {
    // Closing at exit ends accepting too; anything else is worth a line,
    // as the hub goes on serving without its metrics.
    if (e.text().find("use of closed network connection") == std::string::npos)
      common::logf("hub: metrics: {}", e.text());
  });
  l->threads_ = std::make_unique<common::IoThreads>(l->ioc_, 1, "hub: metrics");
  return l;
}

unsigned short MetricsListener::port() const
{
  return server_->localEndpoint().port();
}

MetricsListener::~MetricsListener()
{
  if (server_)
    server_->close();
  ioc_.stop();
  if (threads_)
    threads_->join();
}

} // namespace hub::app
