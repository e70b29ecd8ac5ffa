#pragma once
// A small outbound HTTP/1.1 client for the hub's calls to outside APIs
// (the Messages API, the Anyone REST API).
//
// One connection per request, closed when the reply has been read: the hub
// makes few outbound calls and each goes to a different host, so a pool would
// buy little. https:// URLs use TLS with SNI and verify the server's
// certificate chain and host name; http:// URLs speak plain HTTP.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::common {

/// The parts of an absolute http:// or https:// URL the client needs.
struct Url
{
  bool tls = false;
  std::string host;   // without brackets for IPv6 literals
  std::string port;   // explicit, or "80" / "443"
  std::string target; // path and query, at least "/"
};

/// Parses an absolute http:// or https:// URL. Userinfo and fragments are
/// refused rather than silently dropped or sent.
Result<Url> parseUrl(std::string_view url);

struct HttpClientOptions
{
  /// Total time for one request: resolve, connect, TLS handshake, send and
  /// read. Zero means no limit of the client's own.
  std::chrono::milliseconds timeLimit{0};
  /// Largest reply body accepted; a longer one fails the request.
  std::size_t bodyLimit = 16 * 1024 * 1024;
  /// TLS settings for https://. Null: the system's CA store with peer
  /// verification. Tests pass a context that trusts their own certificate.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

struct HttpClientRequest
{
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpClientReply
{
  unsigned status = 0;
  std::string reason; // the status line's text; when the server sent none, the standard text of a known
                      // status, else empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Immutable after construction; one instance may serve any number of
/// concurrent requests from any threads.
class HttpClient
{
public:
  explicit HttpClient(HttpClientOptions options = {});

  /// Sends one request and reads the whole reply, on the calling coroutine's
  /// executor. Any status code is a reply, not an error. Errors: a bad URL,
  /// resolve/connect/TLS/write/read failures, a body over the limit ("reply
  /// body too large"), the time limit ("time limit exceeded") and the
  /// caller's cancellation ("request cancelled"). The coroutine's
  /// cancellation slot (terminal or partial) reaches every wait, so a caller
  /// that is cancelled stops the request and closes its connection.
  boost::asio::awaitable<Result<HttpClientReply>> send(HttpClientRequest request) const;

  const HttpClientOptions& options() const noexcept { return options_; }

private:
  HttpClientOptions options_;
};

/// The shared client-side TLS context: TLS 1.2 or later, the system's
/// default CA paths, peer verification on. Made once, on first use.
std::shared_ptr<boost::asio::ssl::context> systemTlsContext();

} // namespace hub::common
