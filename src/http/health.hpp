#pragma once
// The health reply at /healthz.

#include "http/types.hpp"

#include <atomic>
#include <memory>

namespace hub::http {

/// 200 "ok" for every method; the server adds Content-Type
/// "text/plain; charset=utf-8" and Content-Length 2, and drops the body for HEAD.
Handler healthHandler();

/// The same until `draining` is set; from then on 503 "draining" with
/// Connection: close, so a load balancer takes the hub out of rotation and
/// lets go of the connections it keeps alive.
Handler healthHandler(std::shared_ptr<const std::atomic<bool>> draining);

} // namespace hub::http
