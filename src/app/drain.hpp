#pragma once
// Running as one of several hubs: joining the cluster at start-up, and the
// graceful drain that lets a deploy move clients to the other hubs.

#include "app/options.hpp"
#include "cluster/link.hpp"
#include "common/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "signaling/hub.hpp"

#include <memory>
#include <string>

namespace hub::app {

/// The host name, "-" and 6 random hex characters.
std::string defaultNodeId();

/// Connects to the NATS servers of `opts.nats` as `opts.nodeId` (or
/// defaultNodeId()). Error: the link's "cluster: ..." text.
common::Result<std::shared_ptr<cluster::Link>> joinCluster(const Options& opts);

/// Serves like serve() until accepting fails (returned as the error),
/// or until SIGTERM or SIGINT: then it stops accepting, takes this hub's
/// devices out of the cluster, asks every client (registered or not) to
/// close with 1001 after its queue, admits none any more, answers /healthz
/// 503 "draining" on the connections still open, and returns success once
/// the clients are gone or `drainTimeout` has passed. The signal handler exists only here, so a hub without a
/// cluster keeps the default behaviour of those signals.
common::Status serveDraining(const http::ServerOptions& options, std::shared_ptr<const http::Router> router,
                             std::shared_ptr<signaling::Hub> hub, std::chrono::nanoseconds drainTimeout);

} // namespace hub::app
