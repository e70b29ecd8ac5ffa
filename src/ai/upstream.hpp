#pragma once
// The Anthropic Messages API as the hub calls it: one operation, under the
// hub's key, retried as the official SDKs retry.

#include "common/error.hpp"
#include "common/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace hub::ai {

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

/// The base address: ANTHROPIC_BASE_URL when set and not empty, else
/// "https://api.anthropic.com"; trailing slashes removed.
std::string messagesBaseUrl();

} // namespace hub::ai
