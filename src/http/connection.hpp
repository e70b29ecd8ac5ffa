#pragma once
// What the listener and the two protocol sessions share: the server's state,
// the replies the server gives of its own, and the one place that decides
// which I/O errors end a connection without a word. Internal to hub::http.

#include "common/logger.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hub::http {

struct Server::State
{
  State(asio::io_context& c, ServerOptions o, std::shared_ptr<const Router> r);

  asio::io_context& ioc;
  ServerOptions options;
  std::shared_ptr<const Router> router;
  asio::ip::tcp::acceptor acceptor;
  // Set by open() when options.tls, replaced by reloadTls(); each
  // connection takes the current one as it starts, under tlsMu.
  std::shared_ptr<asio::ssl::context> tls;
  std::mutex tlsMu;
  std::optional<asio::signal_set> hangup; // SIGHUP reloads the TLS pair
  std::string local;                      // the bound address, for messages

  // Connections open now and the most there may be. The accept loop waits
  // on capWait (on the acceptor's strand) while active is at the cap.
  std::atomic<std::size_t> active{0};
  std::size_t cap = 0;
  std::atomic<bool> atCap{false};
  asio::steady_timer capWait;

  /// A connection ended: wakes the accept loop when it waits at the cap. Any thread.
  void connectionEnded();

  // Header bytes counted against options.headerBudget now.
  std::atomic<std::uint64_t> headerHeld{0};
};

using StatePtr = std::shared_ptr<Server::State>;

namespace detail {

inline constexpr auto useAwait = asio::as_tuple(asio::use_awaitable);
// The most header bytes one request may carry, and under HTTP/2 the most all
// unanswered streams of a connection may hold together (decoded).
inline constexpr std::uint32_t headerLimit = 1u << 20;
// Header bytes of a connection the hub-wide budget does not count.
inline constexpr std::uint32_t headerAllowance = 8u << 10;

/// The header bytes one connection holds for requests it has not finished,
/// and their share of the server's budget. One connection's strand only.
class HeaderHold
{
public:
  explicit HeaderHold(Server::State& st) : st_(st) {}
  ~HeaderHold() { set(0); }
  HeaderHold(const HeaderHold&) = delete;
  HeaderHold& operator=(const HeaderHold&) = delete;

  /// Makes the connection hold `bytes`. False, and nothing changed, when the
  /// growth does not fit the server's budget.
  bool set(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

private:
  Server::State& st_;
  std::uint64_t bytes_ = 0;
};
// How long a closing connection waits for the peer, so the last reply is not
// lost to a reset caused by unread input.
inline constexpr auto lingerTime = std::chrono::milliseconds(500);

template <class Stream> inline constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

std::string endpointText(const asio::ip::tcp::endpoint& ep);

/// Whether a read or write error on a client connection ends it silently,
/// with no reply and no log line. Quiet: the peer went away or was too slow
/// (end of stream, reset, a deadline passed, cancellation, a TLS close
/// without close_notify), and anything that is not an HTTP parse error
/// (transport and TLS failures say nothing a reply could reach). Loud: an
/// HTTP parse error, which the HTTP/1.1 session answers 400 before closing.
bool quietIoError(const boost::system::error_code& ec);

/// A reply of the server's own, outside any handler; closes the connection.
Response serverReply(unsigned version, beast::http::status s, std::string_view body);

/// Finishes a handler's response the way every reply of the server looks.
void finishResponse(Response& res, const Request& req, bool keepAlive);

/// The answers the server gives before any handler: a bad target, the
/// redirect to the clean path, no route. nullopt: `route` is to be run.
std::optional<Response> routeRequest(const Router& router, beast::http::verb method,
                                     std::string_view rawTarget, unsigned version, Router::Match& route);

// An exception that escaped a handler or a connection is logged the hub's one way.
using common::logException;

/// Completes when the peer has closed its side (or the socket failed) while
/// a handler runs, so the handler's work can be cancelled. Bytes of a
/// pipelined request mean the peer is still there: then it only waits to be
/// cancelled. The socket must outlive the coroutine.
asio::awaitable<void> peerGone(asio::ip::tcp::socket* sock);

/// Ends a connection gently: TLS close_notify, or a half-close and a short
/// drain of what the peer still sends, bounded by lingerTime.
template <class Stream> asio::awaitable<void> closeConnection(Stream* stream);

} // namespace detail
} // namespace hub::http
