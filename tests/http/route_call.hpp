#pragma once
// Calling a route's handler the way the server does, without a server: a
// request made from its parts, and the handler's coroutine run to its reply.

#include "common/mock_http_server.hpp"
#include "http/types.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hub::testkit {

/// An HTTP/1.1 request with the given method, target and body.
inline http::Request makeRequest(std::string_view method, std::string target, std::string body = "")
{
  http::Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.body() = std::move(body);
  return req;
}

/// `h`'s reply to `req` on an io_context of its own, as runFor gives it:
/// nullopt when none came within `limit`; `cancelWhen` as for runFor.
inline std::optional<http::Response> callHandler(const http::Handler& h, const http::Request& req,
                                                 std::chrono::milliseconds limit,
                                                 std::function<bool()> cancelWhen = nullptr)
{
  asio::io_context ioc;
  return runFor(ioc, h(req), limit, std::move(cancelWhen));
}

} // namespace hub::testkit
