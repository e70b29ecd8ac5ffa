/*
 * Answers GET with the status record as JSON, OPTIONS with an empty 204 and other methods with
 * 405. The handler sets the CORS headers before it looks at the method, so a refusal carries them
 * too, then passes the response to one of two coroutines.
 */
#include "anyone/route.hpp"

#include "common/http_reply.hpp"

namespace hub::anyone {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<http::Response> ready(http::Response res)
{
  co_return res;
}

// Both parameters are taken by value: they live in the coroutine's frame and outlast the wait for
// the lookups.
asio::awaitable<http::Response> reply(std::shared_ptr<StatusClient> client, http::Response res)
{
  anyone::Status s;
  if (client)
    s = co_await client->Status();
  common::jsonReply(res, toJSON(s));
  co_return res;
}

} // namespace

http::Handler statusHandler(std::shared_ptr<StatusClient> client)
{
  return [client = std::move(client)](const http::Request& req) -> asio::awaitable<http::Response> {
    http::Response res{bhttp::status::ok, req.version()};
    common::setCors(res, "GET, OPTIONS", "content-type");

    auto method = req.method_string();
    if (method == "OPTIONS")
    {
      res.result(bhttp::status::no_content);
      return ready(std::move(res));
    }
    if (method != "GET")
    {
      common::plainError(res, bhttp::status::method_not_allowed, "GET only");
      return ready(std::move(res));
    }
    // The request is not needed past this point, so the coroutine borrows nothing.
    return reply(client, std::move(res));
  };
}

} // namespace hub::anyone
