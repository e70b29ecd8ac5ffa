#pragma once
// The metrics listener: GET /metrics on an address of its own, never on the
// public one.

#include "common/error.hpp"
#include "common/io_threads.hpp"
#include "http/types.hpp"
#include "metrics/exposition.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace hub::http {
class Server;
}

namespace hub::app {

/// Every feature's counters, in the order the exposition has always listed
/// them: the listener, signaling, the relay, /ai, /anyone/status, the
/// cluster (which shows nothing on a hub alone).
std::vector<metrics::Section> counterSections();

/// GET and HEAD answer the exposition (200, the text format's content
/// type); any other method 405 with "Allow: GET, HEAD".
http::Handler metricsHandler(std::shared_ptr<metrics::Exposition> exposition);

/// The hub's HTTP server, plain, with the one route /metrics (every other
/// path 404), on an io_context and a thread of its own: a scrape reads /proc
/// and formats text, and none of that may hold up a signaling thread.
class MetricsListener
{
public:
  /// Binds `addr` (HOST:PORT, as --addr) and starts serving. Errors read
  /// like "listen tcp 127.0.0.1:9100: bind: address already in use".
  static common::Result<std::unique_ptr<MetricsListener>>
  start(const std::string& addr, std::shared_ptr<metrics::Exposition> exposition);

  /// The port it listens on.
  unsigned short port() const;

  /// Stops accepting and joins the thread.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

private:
  MetricsListener() = default;

  boost::asio::io_context ioc_{1};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<common::IoThreads> threads_;
};

} // namespace hub::app
