/*
 * Answers POST /ai by turning a dashboard conversation into one Messages API request and returning
 * the reply's text as JSON. aiBody settles what the header alone can decide; the handler from
 * makeHandler then runs the same header checks, decodes the body with RequestDecoder, builds the
 * upstream body and hands both to forward. There MessagesClient::createMessage sends it, waits and
 * retries as needed, and turns the outcome into text through replyText or into an error through
 * upstreamFailure. The client is shared by all requests of a handler and is null when no key is
 * set, which headerReply must catch before forward uses it.
 */
#include "ai/ai.hpp"

#include "common/http_reply.hpp"
#include "metrics/metrics.hpp"
#include "common/json_writer.hpp"
#include "common/query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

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
using error_code = boost::system::error_code;

// Result<std::string> cannot take a bare string: Error is constructible from one too.
common::Result<std::string> textResult(std::string s)
{
  return common::Result<std::string>(boost::system::in_place_value, std::move(s));
}

// Compares ASCII-style without regard to case, so "MaxTokens" matches "maxTokens". It serves both
// the JSON keys of a request and the header names of an upstream reply.
bool keyIs(std::string_view key, std::string_view name) noexcept
{
  if (key.size() != name.size())
    return false;
  for (std::size_t i = 0; i < key.size(); ++i)
  {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the casts.
    auto a = static_cast<unsigned char>(key[i]);
    auto b = static_cast<unsigned char>(name[i]);
    if (std::tolower(a) != std::tolower(b))
      return false;
  }
  return true;
}

// Decodes an aiRequest straight from the parser's events, so every value is
// checked, also one whose key repeats later: a DOM keeps only one of the
// repeats, and a wrong type in the one it drops would pass unseen.
class RequestDecoder
{
public:
  // basic_parser requires these four limits from its handler. The largest size_t switches them
  // off, leaving the handler's check against maxRequestBody to bound the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  aiRequest req;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(Kind::Object, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code& ec) { return open(Kind::Array, ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(std::string_view s, std::size_t, error_code&)
  {
    // The parser may deliver one key in several pieces, for instance around an escape, so key_
    // gathers them until on_key brings the last.
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&)
  {
    key_.append(s);
    onKey();
    key_.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, error_code& ec)
  {
    // The type is checked on the first piece already, so a long string in the wrong place fails
    // before it is collected.
    if (!check(Kind::String, ec))
      return false;
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code& ec)
  {
    if (!check(Kind::String, ec))
      return false;
    text_.append(s);
    // want_ alone is not enough: keys inside a skipped container set it too. In
    // {"x":{"system":"a"}} the inner key asks for a string, and only ignored_ being 1 keeps "a"
    // out of req.System.
    if (ignored_ == 0 && want_ == Want::String)
      *target() = std::move(text_);
    // After the move text_ holds an unspecified value, and after a skipped string it still holds
    // that string; either would leak into the next one.
    text_.clear();
    return scalarDone();
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, error_code& ec)
  {
    if (!check(Kind::Int, ec))
      return false;
    if (ignored_ == 0 && want_ == Want::Int)
      req.MaxTokens = v;
    return scalarDone();
  }
  // The parser reports an integer here only when it does not fit a signed 64-bit value, such as
  // 9223372036854775808. Like a fraction, it is refused for maxTokens but accepted under a key
  // that is ignored.
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return check(Kind::Other, ec) && scalarDone(); }
  bool on_double(double, std::string_view, error_code& ec) { return check(Kind::Other, ec) && scalarDone(); }
  bool on_bool(bool, error_code& ec) { return check(Kind::Other, ec) && scalarDone(); }
  // Null is accepted wherever a value may stand, so it skips check. It does not reset a field:
  // {"system":"a","system":null} keeps "a".
  bool on_null(error_code&)
  {
    if (ignored_ == 0 && want_ == Want::Message)
      req.Messages.emplace_back(); // a null turn still counts, with empty fields
    return scalarDone();
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

private:
  // What the parser delivered, as check sees it. Other stands for values that no known field
  // accepts: booleans, fractions and integers beyond the signed 64-bit range.
  enum class Kind { Object, Array, String, Int, Null, Other };
  // What the next value must be, from the key (or array) it belongs to.
  enum class Want { Document, Ignore, String, Messages, Int, Message };
  // The containers being decoded, innermost last in frames_. Skipped containers are counted in
  // ignored_ instead and never get a frame.
  enum class Frame { Top, Messages, Message };
  enum class Slot { System, Role, Content };

  // Where the current string belongs. Messages.back() exists for Role and Content because onKey
  // picks those slots only inside a Message frame, and open adds the list entry before pushing
  // that frame.
  std::string* target()
  {
    if (slot_ == Slot::System)
      return &req.System;
    return slot_ == Slot::Role ? &req.Messages.back().Role : &req.Messages.back().Content;
  }

  // Decides whether a value of this kind may stand here. Setting ec along with returning false is
  // what stops the parser and makes decodeAIRequest fail.
  bool check(Kind k, error_code& ec)
  {
    if (ignored_ > 0 || k == Kind::Null)
      return true;
    bool ok = false;
    switch (want_) {
    case Want::Document: ok = k == Kind::Object; break;
    case Want::Ignore: ok = true; break;
    case Want::String: ok = k == Kind::String; break;
    case Want::Messages: ok = k == Kind::Array; break;
    case Want::Int: ok = k == Kind::Int; break;
    case Want::Message: ok = k == Kind::Object; break;
    }
    if (!ok)
      ec = json::error::syntax;
    return ok;
  }

  bool open(Kind k, error_code& ec)
  {
    if (!check(k, ec))
      return false;
    if (ignored_ > 0 || want_ == Want::Ignore) {
      // Counts depth so that close can find the matching end. For {"meta":{"a":[1]}} ignored_ goes
      // 1, 2, 1, 0, and decoding resumes at 0.
      ++ignored_;
      return true;
    }
    switch (want_) {
    case Want::Document: frames_.push_back(Frame::Top); break;
    case Want::Messages:
      req.Messages.clear(); // a repeated key replaces the list, as for the other fields
      frames_.push_back(Frame::Messages);
      want_ = Want::Message;
      break;
    case Want::Message:
      req.Messages.emplace_back();
      frames_.push_back(Frame::Message);
      break;
    // Not reached for String or Int, since check has already refused a container there, nor for
    // Ignore, which returned above.
    default: break;
    }
    return true;
  }

  // Ends the innermost container, skipped or decoded. The end of a container is also the end of a
  // value in its parent, so it finishes through scalarDone like a plain value.
  bool close()
  {
    if (ignored_ > 0)
      --ignored_;
    else if (!frames_.empty())
      frames_.pop_back();
    return scalarDone();
  }

  // A value ended: what comes next in its container is a key, or another
  // element of the messages list.
  bool scalarDone()
  {
    // Inside a skipped container want_ may hold anything. It is set afresh when the outermost
    // skipped container closes and ignored_ is back at 0.
    if (ignored_ > 0)
      return true;
    want_ = !frames_.empty() && frames_.back() == Frame::Messages ? Want::Message : Want::Ignore;
    return true;
  }

  void onKey()
  {
    auto field = [&](std::string_view name) { return keyIs(key_, name); };
    // An unknown key keeps this, so its value may have any type. It also replaces what the
    // previous key asked for.
    want_ = Want::Ignore;
    if (frames_.empty())
      return;
    if (frames_.back() == Frame::Top) {
      if (field("system")) {
        want_ = Want::String;
        slot_ = Slot::System;
      } else if (field("messages")) {
        want_ = Want::Messages;
      } else if (field("maxTokens")) {
        want_ = Want::Int;
      }
    } else if (frames_.back() == Frame::Message) {
      if (field("role")) {
        want_ = Want::String;
        slot_ = Slot::Role;
      } else if (field("content")) {
        want_ = Want::String;
        slot_ = Slot::Content;
      }
    }
  }

  std::vector<Frame> frames_;
  // Starts at Document, so a top-level array, string or number is refused, while an object or null
  // is accepted.
  Want want_ = Want::Document;
  Slot slot_ = Slot::System;
  // Nesting depth inside a value being skipped; 0 means values are being decoded.
  std::size_t ignored_ = 0;
  std::string key_;
  std::string text_;
};

// Every answer /ai gives passes through here or countStatus below.
void countStatus(const http::Response& res)
{
  metrics::get().ai.requests[metrics::slotOf(metrics::aiStatuses, res.result_int())].add();
}

// Wraps a finished response as a coroutine, so the handler can return it in the same way as
// forward's. The response is taken by value because it must live until the coroutine runs.
asio::awaitable<http::Response> ready(http::Response res)
{
  countStatus(res);
  co_return res;
}

// All parameters are by value: they live in the coroutine's frame across the co_await, and the
// shared_ptr keeps the client alive for the whole call. Any upstream failure becomes a 502
// carrying its error text.
asio::awaitable<http::Response> forward(std::shared_ptr<const MessagesClient> client, http::Response res,
                                        std::string body)
{
  auto text = co_await client->createMessage(std::move(body));
  if (!text)
  {
    common::plainError(res, bhttp::status::bad_gateway, "ai upstream error: " + text.error().text());
    countStatus(res);
    co_return res;
  }
  common::JsonWriter w(text->size() + 16);
  w.beginObject().member("text", *text).endObject();
  common::jsonReply(res, w.take());
  countStatus(res);
  co_return res;
}

// Applied before the outcome is known, so refusals get the headers too; without them a browser
// hides a cross-origin reply from the page's script.
void setCors(http::Response& res)
{
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "content-type, x-quillbrook-session");
}

// Prefers the reason the server sent. Status 529 is not in Beast's table, which answers
// "<unknown-status>" for such codes; that placeholder is turned into an empty string so it never
// shows up in an error.
std::string statusText(unsigned status, std::string_view reason)
{
  if (!reason.empty())
    return std::string(reason);
  if (status == 529)
    return "Overloaded";
  auto known = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return known == "<unknown-status>" ? std::string{} : std::string(known);
}

// The returned lambda is a plain function, not a coroutine: it reads the request and its own
// captures before returning, and only ready or forward runs later. Making it a coroutine would let
// it use both after a suspension.
http::Handler makeHandler(std::string token, std::shared_ptr<const MessagesClient> client, std::string model)
{
  return [token = std::move(token), client = std::move(client),
          model = std::move(model)](const http::Request& req) -> asio::awaitable<http::Response> {
    if (auto early = headerReply(token, client != nullptr, req))
      return ready(std::move(*early));
    http::Response res{bhttp::status::ok, req.version()};
    setCors(res);
    // aiBody lets one byte more than the limit through, so a body of 33554433 bytes can reach this
    // check and get its 413 here.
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

// The order of the checks matters. A browser's pre-flight carries no request of its own and is
// answered before the token is looked at, and a POST with a wrong token gets 401 even when no key
// is configured, so the configuration shows only to callers past the token check.
std::optional<http::Response> headerReply(const std::string& token, bool configured, const http::Request& req)
{
  http::Response res{bhttp::status::ok, req.version()};
  setCors(res);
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
  // A missing "token" parameter is compared as an empty string.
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

http::Body aiBody(std::string token, bool configured)
{
  return http::Body::upTo(maxRequestBody + 1,
                          [token = std::move(token), configured](const http::Request& req) {
                            // A reply given here does not pass through ready or forward, so it has
                            // to be counted on the spot.
                            auto early = headerReply(token, configured, req);
                            if (early)
                              countStatus(*early);
                            return early;
                          });
}

common::Result<aiRequest> decodeAIRequest(std::string_view body)
{
  json::parse_options opts;
  // Deep nesting in keys we ignore is still valid JSON, so the parser's
  // default of 32 is too strict; the bound stays so a hostile body cannot
  // make the parser's own stack grow without end.
  opts.max_depth = 1000;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<RequestDecoder> parser(opts);
  boost::system::error_code ec;
  // The first call says that more input may follow, so the parser can still be waiting when the
  // body runs out. The second call declares the end: a complete value is then accepted, while an
  // empty body or a cut-off one such as {"system": fails.
  parser.write_some(true, body.data(), body.size(), ec);
  if (!ec && !parser.done())
    parser.write_some(false, nullptr, 0, ec);
  if (ec || !parser.done())
    return badJson;
  return std::move(parser.handler().req);
}

// Out-of-range values are replaced, not clamped: 2048 stays 2048, but 2049 and the 0 of a missing
// key both become 1024.
std::int64_t maxTokensFor(std::int64_t requested) noexcept
{
  return requested >= 1 && requested <= 2048 ? requested : 1024;
}

// An empty System leaves the "system" key out altogether, whereas "messages" is written even when
// the list is empty. Each turn becomes a content list with a single text block.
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

// Missing or null "content" is a success with empty text, not an error. Text blocks "a" and "b"
// with a block of another type between them give "ab".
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
    // A text block without "text" adds nothing, but one whose "text" is another type, null
    // included, fails the whole reply.
    if (t && !t->is_string())
      return malformed;
    if (t)
      text.append(t->get_string().data(), t->get_string().size());
  }
  return textResult(std::move(text));
}

// Builds, for example, "429 Too Many Requests: slow down" from status 429, an empty reason and a
// body whose error message is "slow down". A body that is not JSON, or has no such message, just
// leaves the last part off.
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
  // The client appends "/v1/messages", so a slash left here would be doubled in the URL.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

// Uses the Retries defaults: at most three sends in all, with back-offs of up to 500 ms and then 1
// s unless the reply asks for another wait.
MessagesClient::MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options)
  : MessagesClient(std::move(apiKey), std::move(baseUrl), std::move(options), Retries{})
{
}

MessagesClient::MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options,
                               Retries retries)
  : apiKey_(std::move(apiKey)), url_(std::move(baseUrl) + "/v1/messages"), http_(std::move(options)),
    retries_(retries)
{
}

// Other statuses, such as 400 or 401, fail at once, since sending the same request again would not
// change them.
bool retryableStatus(unsigned status) noexcept
{
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

namespace {

// The wait a reply asks for, when it asks for one the SDKs would honour.
std::optional<std::chrono::milliseconds> askedDelay(const common::HttpClientReply& reply)
{
  // The first usable header wins. One that cannot be used is passed over, so a later one may still
  // decide the wait.
  for (const auto& [name, value] : reply.headers) {
    bool ms = keyIs(name, "retry-after-ms");
    if (!ms && !keyIs(name, "retry-after"))
      continue;
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // Refuses text that is not wholly a number, such as the date form of retry-after. Writing !(v
    // >= 0) instead of v < 0 also catches NaN, which strtod accepts.
    if (end == value.c_str() || *end != '\0' || !(v >= 0))
      continue;
    // retry-after counts seconds and may have a fraction here: "1.5" gives 1500 ms. A wait of 60 s
    // is still taken, while 61 s is not and leaves the choice to backoff.
    auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms ? v : v * 1000));
    if (delay <= std::chrono::seconds(60))
      return delay;
  }
  return std::nullopt;
}

std::chrono::milliseconds backoff(const MessagesClient::Retries& r, int retry, const common::HttpClientReply& reply)
{
  if (auto asked = askedDelay(reply))
    return *asked;
  // retry is 0 after the first send, so the defaults give 500, 1000, 2000, 4000 and then 8000 ms.
  // Capping the shift at 16 keeps it from overflowing when maxRetries is set high.
  auto delay = std::min(r.maxDelay, r.firstDelay * (1 << std::min(retry, 16)));
  // Less up to a quarter, so clients turned away together do not return together.
  std::uint8_t jitter = 0;
  RAND_bytes(&jitter, 1);
  // jitter is at most 255, so the cut stays just below a quarter: 500 ms becomes at least 376 ms.
  return delay - delay * jitter / 1024;
}

} // namespace

// Uses the client's members across suspensions, so the client must outlive the coroutine; forward
// ensures this by holding its shared_ptr. The same request is sent on each try, and the loop
// leaves only through a co_return.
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
  auto& counts = metrics::get().ai;
  for (int retry = 0;; ++retry) {
    // Counted when the repeated send is about to start, so a back-off that was cancelled adds
    // nothing.
    if (retry > 0)
      counts.upstreamRetries.add();
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await http_.send(req);
    // Observed before the result is looked at, so failed sends are timed too. The back-off between
    // tries is not part of the time.
    counts.upstreamSeconds.observe(std::chrono::steady_clock::now() - started);
    // A transport failure is final; only replies with a retryable status are tried again.
    if (!reply)
      co_return reply.error();
    if (reply->status == 200)
      co_return replyText(reply->body);
    if (retry >= retries_.maxRetries || !retryableStatus(reply->status))
      co_return common::Error(upstreamFailure(reply->status, reply->reason, reply->body));
    // The caller's cancellation reaches this wait too: a caller that has
    // left is not retried for.
    asio::steady_timer wait(co_await asio::this_coro::executor, backoff(retries_, retry, *reply));
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the
    // coroutine can end with the last upstream failure.
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return common::Error(upstreamFailure(reply->status, reply->reason, reply->body));
  }
}

// An empty key leaves the client null, and the handler is still built: it then answers through
// headerReply with 503.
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
