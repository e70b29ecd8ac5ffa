#include "http/health.hpp"

namespace hub::http {

namespace {

asio::awaitable<Response> health(const Request& req)
{
  // No headers of our own: the server derives Content-Type and Content-Length from the body.
  Response res{beast::http::status::ok, req.version()};
  res.body() = "ok";
  co_return res;
}

} // namespace

Handler healthHandler()
{
  return &health;
}

} // namespace hub::http
