/*
 * Posts a message body to the Messages API and returns either the reply's text or an error, going
 * round again while the reply's status allows it. createMessage owns the loop: retryableStatus
 * decides whether another try is worth making, and backoff picks the wait, preferring a delay that
 * askedDelay finds in the reply headers. The key, address and retry settings are fixed at
 * construction, so concurrent calls share no changing state of the client's own.
 */
#include "ai/upstream.hpp"

#include "ai/codec.hpp"
#include "ai/counters.hpp"
#include "common/crypto.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace hub::ai {

namespace {

namespace asio = boost::asio;

// The wait a reply asks for, when it asks for one the SDKs would honour.
std::optional<std::chrono::milliseconds> askedDelay(const common::HttpClientReply& reply)
{
  for (const auto& [name, value] : reply.headers)
  {
    bool ms = boost::beast::iequals(name, "retry-after-ms");
    if (!ms && !boost::beast::iequals(name, "retry-after"))
      continue;
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // Refuses an empty value, trailing text such as the date form of retry-after, negatives, and
    // NaN, which fails every comparison.
    if (end == value.c_str() || *end != '\0' || !(v >= 0))
      continue;
    // retry-after counts seconds, so "1.5" becomes 1500 ms; the -ms form is taken as it is.
    auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms ? v : v * 1000));
    // A longer wait is passed over, not shortened: the search goes on to the next header, and
    // backoff computes its own delay if none fits.
    if (delay <= std::chrono::seconds(60))
      return delay;
  }
  return std::nullopt;
}

std::chrono::milliseconds backoff(const MessagesClient::Retries& r, int retry,
                                  const common::HttpClientReply& reply)
{
  if (auto asked = askedDelay(reply))
    return *asked;
  // With the defaults, retry 0 waits 500 ms, retry 1 waits 1000 ms, and from retry 4 the 8000 ms
  // cap holds. Limiting the shift to 16 keeps it within int for a large maxRetries.
  auto delay = std::min(r.maxDelay, r.firstDelay * (1 << std::min(retry, 16)));
  // Less up to a quarter, so clients turned away together do not return together.
  std::uint8_t jitter = 0;
  common::randomBytes({&jitter, 1});
  // jitter is 0 to 255, so at most 255/1024 comes off; 128 turns 1000 ms into 875 ms.
  return delay - delay * jitter / 1024;
}

} // namespace

std::string messagesBaseUrl()
{
  const char* env = std::getenv("ANTHROPIC_BASE_URL");
  std::string base = env && *env ? env : "https://api.anthropic.com";
  // The constructor appends "/v1/messages", so a slash left here would be doubled.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

MessagesClient::MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options)
    : MessagesClient(std::move(apiKey), std::move(baseUrl), std::move(options), Retries{})
{}

MessagesClient::MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options,
                               Retries retries)
    : apiKey_(std::move(apiKey)), url_(std::move(baseUrl) + "/v1/messages"), http_(std::move(options)),
      retries_(retries)
{}

bool retryableStatus(unsigned status) noexcept
{
  return status == 408 || status == 409 || status == 429 || status >= 500;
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
  auto& counts = counters();
  // retry counts the tries already repeated: maxRetries of 2 allows three sends in all.
  for (int retry = 0;; ++retry)
  {
    if (retry > 0)
      counts.upstreamRetries.add();
    const auto started = std::chrono::steady_clock::now();
    // req is not moved from, since a later round sends it again. The time observed covers this
    // send alone, not the back-off.
    auto reply = co_await http_.send(req);
    counts.upstreamSeconds.observe(std::chrono::steady_clock::now() - started);
    // A transport failure ends the call at once; only a reply with a retryable status leads to
    // another try.
    if (!reply)
      co_return reply.error();
    if (reply->status == 200)
      co_return replyText(reply->body);
    if (retry >= retries_.maxRetries || !retryableStatus(reply->status))
      co_return upstreamFailure(reply->status, reply->reason, reply->body);
    // The caller's cancellation reaches this wait too: a caller that has
    // left is not retried for.
    asio::steady_timer wait(co_await asio::this_coro::executor, backoff(retries_, retry, *reply));
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the last
    // reply's failure can still be returned.
    if (ec)
      co_return upstreamFailure(reply->status, reply->reason, reply->body);
  }
}

} // namespace hub::ai
