#pragma once
// The public listener's threads: the app makes its io_context and runs it.

#include "common/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace hub::app {

/// The threads serving the public listener: `options.threads`, else one per
/// CPU the process may use, as threads beyond those only add locking and
/// context switches.
unsigned servingThreads(const http::ServerOptions& options);

/// Runs `ioc` on `threads` threads, the calling one among them, until it is
/// stopped or out of work, and returns once all of them have.
void runServing(boost::asio::io_context& ioc, unsigned threads);

/// Opens the address, then (with TLS) reads the two files, then serves
/// until accepting fails for good; with TLS, SIGHUP reads them again.
/// Returns only with an error, whose text the caller logs as the fatal line.
common::Status serve(const http::ServerOptions& options, std::shared_ptr<const http::Router> router);

} // namespace hub::app
