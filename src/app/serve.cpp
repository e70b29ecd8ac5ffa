/*
 * Runs the public HTTP server on an io_context of its own, with the calling thread as one of its
 * threads. When accepting fails, the callback keeps the error and stops the io_context; that lets
 * runServing() return and serve() pass the error on.
 */
#include "app/serve.hpp"

#include "common/cpus.hpp"
#include "common/io_threads.hpp"

#include <optional>

namespace hub::app {

unsigned servingThreads(const http::ServerOptions& options)
{
  return options.threads != 0 ? options.threads : common::usableCpus();
}

void runServing(boost::asio::io_context& ioc, unsigned threads)
{
  // The caller is one of the threads, hence one fewer here; the test keeps an unsigned 0 from
  // wrapping.
  common::IoThreads others(ioc, threads > 1 ? threads - 1 : 0, "http");
  common::runLogged(ioc, "http");
  others.join();
}

common::Status serve(const http::ServerOptions& options, std::shared_ptr<const http::Router> router)
{
  const unsigned threads = servingThreads(options);
  // A hint of 1 lets Asio's scheduler keep its operation queue per thread.
  boost::asio::io_context ioc(static_cast<int>(threads));
  http::Server server(ioc, options, std::move(router));
  if (auto opened = server.open(); !opened)
    return opened;

  // Read only after runServing() has joined the other threads.
  std::optional<common::Error> failure;
  server.start([&](common::Error e) {
    failure = std::move(e);
    ioc.stop();
  });
  runServing(ioc, threads);
  if (failure)
    return *failure;
  return common::Error("http: server stopped");
}

} // namespace hub::app
