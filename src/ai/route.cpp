/*
 * Serves /ai by joining the header checks, the body codec and the Messages API client into one
 * handler. aiBody can refuse a request from its header before the body is read; the handler runs
 * the same checks through headerReply, then decodes the body and passes a ready upstream request
 * to forward, which awaits the client and writes the answer. Each path adds its status to the
 * process-wide counters before the response leaves.
 */
#include "ai/route.hpp"

#include "ai/codec.hpp"
#include "ai/counters.hpp"
#include "common/http_reply.hpp"
#include "common/json_writer.hpp"
#include "common/query.hpp"

#include <boost/beast/http/status.hpp>

#include <chrono>

namespace hub::ai {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A non-streaming reply of at most 2048 tokens takes well under this; the
// limit only guards against an upstream that stops answering mid-call.
constexpr std::chrono::minutes upstreamTimeLimit{10};

// Every answer /ai gives passes through here or countStatus below.
void countStatus(const http::Response& res)
{
  // requests has one slot more than aiStatuses, so a status outside that list is counted as
  // "other".
  counters().requests[metrics::slotOf(aiStatuses, res.result_int())].add();
}

asio::awaitable<http::Response> ready(http::Response res)
{
  countStatus(res);
  co_return res;
}

// Owns its arguments, because the request may be gone once the coroutine suspends. The shared_ptr
// likewise keeps the client alive until the call ends.
asio::awaitable<http::Response> forward(std::shared_ptr<const MessagesClient> client, http::Response res,
                                        std::string body)
{
  auto text = co_await client->createMessage(std::move(body));
  if (!text)
  {
    common::plainError(res, bhttp::status::bad_gateway,
                       common::Error::wrap("ai upstream error", text.error()).text());
    countStatus(res);
    co_return res;
  }
  common::JsonWriter w(text->size() + 16);
  w.beginObject().member("text", *text).endObject();
  common::jsonReply(res, w.take());
  countStatus(res);
  co_return res;
}

void allowCrossOrigin(http::Response& res)
{
  common::setCors(res, "POST, OPTIONS", "content-type, x-quillbrook-session");
}

// The lambda itself never suspends: it picks a reply or builds the upstream body, then returns the
// coroutine that ready or forward made.
http::Handler makeHandler(std::string token, std::shared_ptr<const MessagesClient> client, std::string model)
{
  return [token = std::move(token), client = std::move(client),
          model = std::move(model)](const http::Request& req) -> asio::awaitable<http::Response> {
    if (auto early = headerReply(token, client != nullptr, req))
      return ready(std::move(*early));
    http::Response res{bhttp::status::ok, req.version()};
    allowCrossOrigin(res);
    // Reached by a body of exactly one byte over the limit, which aiBody admits for this purpose.
    if (req.body().size() > maxRequestBody)
    {
      common::plainError(res, bhttp::status::payload_too_large, "request body too large");
      return ready(std::move(res));
    }
    auto decoded = decodeAIRequest(req.body());
    if (!decoded)
    {
      common::plainError(res, bhttp::status::bad_request, "bad json");
      return ready(std::move(res));
    }
    // Everything the upstream call needs is copied out here, so the
    // coroutine below owns its inputs and does not borrow the request.
    return forward(client, std::move(res), messagesBody(*decoded, model));
  };
}

} // namespace

// Returns at the first check that settles the matter: pre-flight, method, token, configuration.
// Moving the configuration check forward would answer 503 instead of 401 to a caller without the
// token.
std::optional<http::Response> headerReply(const std::string& token, bool configured, const http::Request& req)
{
  http::Response res{bhttp::status::ok, req.version()};
  allowCrossOrigin(res);
  auto method = req.method_string();
  if (method == "OPTIONS")
  {
    res.result(bhttp::status::no_content);
    return res;
  }
  if (method != "POST")
  {
    common::plainError(res, bhttp::status::method_not_allowed, "POST only");
    return res;
  }
  if (!token.empty() && !common::tokenMatches(common::queryValue(req.target(), "token").value_or(""), token))
  {
    common::plainError(res, bhttp::status::unauthorized, "unauthorized");
    return res;
  }
  if (!configured)
  {
    common::plainError(res, bhttp::status::service_unavailable,
                       "AI not configured (set --anthropic-key or ANTHROPIC_API_KEY)");
    return res;
  }
  return std::nullopt;
}

// The callback runs later, once per request, so it owns a copy of the token. It counts the replies
// it gives, as those do not go through ready.
http::Body aiBody(std::string token, bool configured)
{
  return http::Body::upTo(maxRequestBody + 1,
                          [token = std::move(token), configured](const http::Request& req) {
                            auto early = headerReply(token, configured, req);
                            if (early)
                              countStatus(*early);
                            return early;
                          });
}

// Without a key no client is made, and a null client is how the handler knows to answer 503.
http::Handler NewAIHandler(std::string token, std::string apiKey, std::string model)
{
  std::shared_ptr<const MessagesClient> client;
  if (!apiKey.empty())
  {
    common::HttpClientOptions opts;
    opts.timeLimit = upstreamTimeLimit;
    client = std::make_shared<MessagesClient>(std::move(apiKey), messagesBaseUrl(), std::move(opts));
  }
  return makeHandler(std::move(token), std::move(client), std::move(model));
}

http::Handler NewAIHandler(std::string token, std::shared_ptr<const MessagesClient> client, std::string model)
{
  return makeHandler(std::move(token), std::move(client), std::move(model));
}

} // namespace hub::ai
