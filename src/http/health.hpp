#pragma once
// The health reply at /healthz.

#include "http/types.hpp"

namespace hub::http {

/// 200 "ok" for every method; the server adds Content-Type
/// "text/plain; charset=utf-8" and Content-Length 2, and drops the body for HEAD.
Handler healthHandler();

} // namespace hub::http
