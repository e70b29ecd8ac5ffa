#pragma once
// POST /ai: forwards a dashboard conversation to the Anthropic Messages API
// under the hub's key and answers with the reply text.

#include "common/error.hpp"
#include "common/http_client.hpp"
#include "http/router.hpp"
#include "http/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::ai {

/// The largest request body /ai takes (the Messages API's own request
/// limit); a larger one is answered 413 "request body too large". Register
/// the route with this as its body limit so the server never buffers more.
inline constexpr std::size_t maxRequestBody = 32 * 1024 * 1024;

struct aiMessage
{
  std::string Role; // read and not used: every turn goes upstream as "user"
  std::string Content;
};

/// The request body. Keys match without regard to case; missing or null
/// keys leave a field empty.
struct aiRequest
{
  std::string System;
  std::vector<aiMessage> Messages;
  std::int64_t MaxTokens = 0;
};

/// Decodes the first JSON value of `body`; whatever follows it is ignored.
/// Fails (the caller answers "bad json") on an empty body, malformed JSON, a
/// value of the wrong type, or a "maxTokens" that is not an integer in the
/// signed 64-bit range.
common::Result<aiRequest> decodeAIRequest(std::string_view body);

/// max_tokens sent upstream: the request's value within 1..2048, else 1024.
std::int64_t maxTokensFor(std::int64_t requested) noexcept;

/// The Messages API request body for `req` under `model`.
std::string messagesBody(const aiRequest& req, std::string_view model);

/// The Messages API: one operation, create a message. Shared by all
/// requests; holds only fixed settings, so concurrent calls are fine.
class MessagesClient
{
public:
  /// `baseUrl` without the "/v1/messages" path, e.g. "https://api.anthropic.com".
  /// How a failed call is tried again, as the official SDKs do: a reply of
  /// 408, 409, 429, any 5xx or 529 is retried up to `maxRetries` times,
  /// after an exponential back-off from `firstDelay` (doubling, at most
  /// `maxDelay`, less up to a quarter at random), or after the reply's
  /// retry-after-ms / retry-after when that asks for 60 s or less.
  struct Retries
  {
    int maxRetries = 2;
    std::chrono::milliseconds firstDelay{500};
    std::chrono::milliseconds maxDelay{8000};
  };

  MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options = {});
  MessagesClient(std::string apiKey, std::string baseUrl, common::HttpClientOptions options, Retries retries);

  /// Sends `body` (from messagesBody) and returns the reply's text blocks
  /// joined with nothing between them. The error text describes the HTTP
  /// status and the API's own message ("529 Overloaded: Overloaded") or the
  /// transport failure. Cancelling the calling coroutine abandons the call,
  /// a back-off between tries included, so nothing is retried for a caller
  /// that has gone.
  boost::asio::awaitable<common::Result<std::string>> createMessage(std::string body) const;

private:
  std::string apiKey_;
  std::string url_;
  common::HttpClient http_;
  Retries retries_;
};

/// Whether a Messages API reply with this status is worth trying again.
bool retryableStatus(unsigned status) noexcept;

/// Joins the text blocks of a Messages API reply body.
common::Result<std::string> replyText(std::string_view body);

/// The failure description of a non-200 Messages API reply.
std::string upstreamFailure(unsigned status, std::string_view reason, std::string_view body);

/// The base address: ANTHROPIC_BASE_URL when set and not empty, else
/// "https://api.anthropic.com"; trailing slashes removed.
std::string messagesBaseUrl();

/// The /ai handler. `token` empty: no token required. `apiKey` empty: every
/// POST past the token check answers 503. Cannot fail.
http::Handler newAIHandler(std::string token, std::string apiKey, std::string model);

/// Same, with the Messages API client given (tests; null acts as no key).
http::Handler newAIHandler(std::string token, std::shared_ptr<const MessagesClient> client, std::string model);

/// The body /ai takes: up to maxRequestBody plus one byte (so the handler
/// still answers an oversized body itself, with the route's CORS headers),
/// read only after the pre-flight, method, token and configuration checks
/// have passed on the header alone. `configured`: an AI key is set.
http::Body aiBody(std::string token, bool configured);

/// The reply /ai gives from the request header alone: 204 for a pre-flight,
/// 405, 401 or 503; nullopt when the body is needed. Carries the CORS headers.
std::optional<http::Response> headerReply(const std::string& token, bool configured, const http::Request& req);

} // namespace hub::ai
