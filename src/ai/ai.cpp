#include "ai/ai.hpp"

#include "common/http_reply.hpp"
#include "common/json_writer.hpp"
#include "common/query.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace hub::ai {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

// A non-streaming reply of at most 2048 tokens takes well under this; the
// limit only guards against an upstream that stops answering mid-call.
constexpr std::chrono::minutes upstreamTimeLimit{10};

const common::Error badJson("bad json");

// Result<std::string> cannot take a bare string: Error is constructible from one too.
common::Result<std::string> textResult(std::string s)
{
  return common::Result<std::string>(boost::system::in_place_value, std::move(s));
}

bool keyIs(std::string_view key, std::string_view name) noexcept
{
  if (key.size() != name.size())
    return false;
  for (std::size_t i = 0; i < key.size(); ++i)
  {
    auto a = static_cast<unsigned char>(key[i]);
    auto b = static_cast<unsigned char>(name[i]);
    if (std::tolower(a) != std::tolower(b))
      return false;
  }
  return true;
}

// Null leaves the field as it was, as a missing key does.
bool readString(const json::value& v, std::string& out)
{
  if (v.is_null())
    return true;
  if (!v.is_string())
    return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool readMessage(const json::value& v, aiMessage& out)
{
  if (v.is_null())
    return true;
  if (!v.is_object())
    return false;
  for (const auto& kv : v.get_object())
  {
    if (keyIs(kv.key(), "role") && !readString(kv.value(), out.Role))
      return false;
    if (keyIs(kv.key(), "content") && !readString(kv.value(), out.Content))
      return false;
  }
  return true;
}

bool readMessages(const json::value& v, std::vector<aiMessage>& out)
{
  if (v.is_null())
    return true;
  if (!v.is_array())
    return false;
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array())
  {
    aiMessage m;
    if (!readMessage(item, m))
      return false;
    out.push_back(std::move(m));
  }
  return true;
}

// Only a plain integer literal in range will do: 2.0, 1e3 and 2^63 are refused.
bool readInt64(const json::value& v, std::int64_t& out)
{
  if (v.is_null())
    return true;
  if (!v.is_int64())
    return false;
  out = v.get_int64();
  return true;
}

asio::awaitable<http::Response> ready(http::Response res)
{
  co_return res;
}

asio::awaitable<http::Response> forward(std::shared_ptr<const MessagesClient> client, http::Response res,
                                        std::string body)
{
  auto text = co_await client->createMessage(std::move(body));
  if (!text)
  {
    common::plainError(res, bhttp::status::bad_gateway, "ai upstream error: " + text.error().text());
    co_return res;
  }
  common::JsonWriter w(text->size() + 16);
  w.beginObject().member("text", *text).endObject();
  common::jsonReply(res, w.take());
  co_return res;
}

std::string statusText(unsigned status, std::string_view reason)
{
  if (!reason.empty())
    return std::string(reason);
  if (status == 529)
    return "Overloaded";
  auto known = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return known == "<unknown-status>" ? std::string{} : std::string(known);
}

http::Handler makeHandler(std::string token, std::shared_ptr<const MessagesClient> client, std::string model)
{
  return [token = std::move(token), client = std::move(client),
          model = std::move(model)](const http::Request& req) -> asio::awaitable<http::Response> {
    http::Response res{bhttp::status::ok, req.version()};
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set("Access-Control-Allow-Headers", "content-type, x-quillbrook-session");

    auto method = req.method_string();
    if (method == "OPTIONS")
    {
      res.result(bhttp::status::no_content);
      return ready(std::move(res));
    }
    if (method != "POST")
    {
      common::plainError(res, bhttp::status::method_not_allowed, "POST only");
      return ready(std::move(res));
    }
    if (!token.empty() && !common::tokenMatches(common::queryValue(req.target(), "token").value_or(""), token))
    {
      common::plainError(res, bhttp::status::unauthorized, "unauthorized");
      return ready(std::move(res));
    }
    if (!client)
    {
      common::plainError(res, bhttp::status::service_unavailable,
                         "AI not configured (set --anthropic-key or ANTHROPIC_API_KEY)");
      return ready(std::move(res));
    }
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

common::Result<aiRequest> decodeAIRequest(std::string_view body)
{
  json::parse_options opts;
  // Deep nesting in keys we ignore is still valid JSON, so the parser's
  // default of 32 is too strict; the bound stays because freeing a parsed
  // value recurses once per level.
  opts.max_depth = 1000;
  opts.allow_invalid_utf8 = true;
  json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done())
    parser.finish(ec);
  if (ec || !parser.done())
    return badJson;
  json::value v = parser.release();

  aiRequest req;
  if (v.is_null())
    return req;
  if (!v.is_object())
    return badJson;
  for (const auto& kv : v.get_object())
  {
    bool ok = true;
    if (keyIs(kv.key(), "system"))
      ok = readString(kv.value(), req.System);
    else if (keyIs(kv.key(), "messages"))
      ok = readMessages(kv.value(), req.Messages);
    else if (keyIs(kv.key(), "maxTokens"))
      ok = readInt64(kv.value(), req.MaxTokens);
    if (!ok)
      return badJson;
  }
  return req;
}

std::int64_t maxTokensFor(std::int64_t requested) noexcept
{
  return requested >= 1 && requested <= 2048 ? requested : 1024;
}

std::string messagesBody(const aiRequest& req, std::string_view model)
{
  common::JsonWriter w;
  w.beginObject();
  w.member("model", model);
  w.member("max_tokens", maxTokensFor(req.MaxTokens));
  if (!req.System.empty())
  {
    w.key("system").beginArray();
    w.beginObject().member("type", "text").member("text", req.System).endObject();
    w.endArray();
  }
  w.key("messages").beginArray();
  for (const auto& m : req.Messages)
  {
    w.beginObject().member("role", "user").key("content").beginArray();
    w.beginObject().member("type", "text").member("text", m.Content).endObject();
    w.endArray().endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

common::Result<std::string> replyText(std::string_view body)
{
  const common::Error malformed("malformed reply from the Messages API");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return malformed;
  const auto* content = v.get_object().if_contains("content");
  if (!content || content->is_null())
    return textResult({});
  if (!content->is_array())
    return malformed;
  std::string text;
  for (const auto& block : content->get_array())
  {
    if (!block.is_object())
      return malformed;
    const auto* type = block.get_object().if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text")
      continue;
    const auto* t = block.get_object().if_contains("text");
    if (t && !t->is_string())
      return malformed;
    if (t)
      text.append(t->get_string().data(), t->get_string().size());
  }
  return textResult(std::move(text));
}

std::string upstreamFailure(unsigned status, std::string_view reason, std::string_view body)
{
  std::string out = std::to_string(status);
  auto text = statusText(status, reason);
  if (!text.empty())
    out += " " + text;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object())
  {
    const auto* err = v.get_object().if_contains("error");
    if (err && err->is_object())
    {
      const auto* msg = err->get_object().if_contains("message");
      if (msg && msg->is_string() && !msg->get_string().empty())
        out += ": " + std::string(msg->get_string());
    }
  }
  return out;
}

std::string messagesBaseUrl()
{
  const char* env = std::getenv("ANTHROPIC_BASE_URL");
  std::string base = env && *env ? env : "https://api.anthropic.com";
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

MessagesClient::MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options)
  : apiKey_(std::move(apiKey)), url_(std::move(baseUrl) + "/v1/messages"), http_(std::move(options))
{
}

asio::awaitable<common::Result<std::string>> MessagesClient::createMessage(std::string body) const
{
  common::HttpClientRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"x-api-key", apiKey_},
                 {"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"},
                 {"accept", "application/json"}};
  req.body = std::move(body);
  auto reply = co_await http_.send(std::move(req));
  if (!reply)
    co_return reply.error();
  if (reply->status != 200)
    co_return common::Error(upstreamFailure(reply->status, reply->reason, reply->body));
  co_return replyText(reply->body);
}

http::Handler newAIHandler(std::string token, std::string apiKey, std::string model)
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

http::Handler newAIHandler(std::string token, std::shared_ptr<const MessagesClient> client, std::string model)
{
  return makeHandler(std::move(token), std::move(client), std::move(model));
}

} // namespace hub::ai
