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

asio::awaitable<Response> drainingReply(unsigned version)
{
  Response res{beast::http::status::service_unavailable, version};
  res.body() = "draining";
  res.keep_alive(false);
  co_return res;
}

} // namespace

Handler healthHandler()
{
  return &health;
}

Handler healthHandler(std::shared_ptr<const std::atomic<bool>> draining)
{
  return [draining = std::move(draining)](const Request& req) -> asio::awaitable<Response> {
    if (!draining->load())
      return health(req);
    return drainingReply(req.version());
  };
}

} // namespace hub::http
