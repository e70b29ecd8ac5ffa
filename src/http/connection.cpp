/*
 * Supplies what the accept loop and the protocol sessions share: choosing between a route and a
 * reply of the server's own, settling a reply's final headers, noticing a client that leaves, and
 * closing without losing the last reply. routeRequest comes first; on nullopt the caller runs the
 * route and passes the result to finishResponse. Server::State is common to the connections, so
 * its connection and header-byte counts are atomics.
 */
#include "http/connection.hpp"

#include "common/http_reply.hpp"
#include "common/logger.hpp"
#include "http/path.hpp"
#include "http/sniff.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <cerrno>

#include <sys/socket.h>

namespace hub::http {

namespace bh = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// capWait runs on the acceptor's strand, so the cancel posted by connectionEnded() cannot overlap
// other use of the timer there; asio timers are not thread-safe.
Server::State::State(asio::io_context& c, ServerOptions o, std::shared_ptr<const Router> r)
    : ioc(c), options(std::move(o)), router(std::move(r)), acceptor(asio::make_strand(c)),
      capWait(acceptor.get_executor())
{}

void Server::State::connectionEnded()
{
  // The count drops before atCap is read, so a loop woken by the cancel already sees the freed
  // place.
  active.fetch_sub(1);
  if (atCap.load())
    asio::post(acceptor.get_executor(), [this] { capWait.cancel(); });
}

namespace detail {

// Charges only what lies above headerAllowance: growing from 4096 to 20480 bytes adds 20480 - 8192
// = 12288 to headerHeld. Shrinking cannot fail, so the destructor may ignore the result.
bool HeaderHold::set(std::uint64_t bytes)
{
  auto counted = [](std::uint64_t n) { return n > headerAllowance ? n - headerAllowance : 0; };
  const std::uint64_t was = counted(bytes_);
  const std::uint64_t now = counted(bytes);
  if (now > was)
  {
    const std::uint64_t more = now - was;
    std::uint64_t held = st_.headerHeld.load(std::memory_order_relaxed);
    // A failed exchange reloads held, so the budget is checked again against the newest total and
    // two connections cannot both take the last free bytes.
    do
    {
      if (held + more > st_.options.headerBudget)
        return false;
    } while (!st_.headerHeld.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  }
  else if (now < was)
  {
    st_.headerHeld.fetch_sub(was - now, std::memory_order_relaxed);
  }
  bytes_ = bytes;
  return true;
}

std::string endpointText(const tcp::endpoint& ep)
{
  auto a = ep.address();
  // An IPv4 client on a dual-stack socket arrives as a mapped IPv6 address and is printed as plain
  // IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6())
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool quietIoError(const boost::system::error_code& ec)
{
  // end_of_stream and partial_message belong to the HTTP category, so they must be named: the last
  // test alone would make them loud.
  return ec == bh::error::end_of_stream || ec == bh::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated ||
         ec.category() != bh::make_error_code(bh::error::end_of_stream).category();
}

Response serverReply(unsigned version, bh::status s, std::string_view body)
{
  Response res{s, version};
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
  res.keep_alive(false);
  return res;
}

void finishResponse(Response& res, const Request& req, bool keepAlive)
{
  res.version(req.version());
  auto s = res.result_int();
  bool bodyAllowed = !(s < 200 || s == 204 || s == 304);
  if (bodyAllowed && !res.body().empty() && res.find(bh::field::content_type) == res.end())
    res.set(bh::field::content_type, detectContentType(res.body()));
  if (!bodyAllowed)
  {
    // 204 has no content at all, and a 304's length would be the stored
    // representation's, which the handler did not give: neither says one.
    res.erase(bh::field::content_length);
    res.chunked(false);
    res.body().reset();
  }
  else if (!res.has_content_length() && !res.chunked())
  {
    res.prepare_payload();
  }
  // HEAD loses its body only after type detection and prepare_payload have used it, so the headers
  // still describe what GET would send.
  if (req.method() == bh::verb::head)
    res.body().reset();
  res.keep_alive(keepAlive && res.keep_alive());
}

std::optional<Response> routeRequest(const Router& router, bh::verb method, std::string_view rawTarget,
                                     unsigned version, Router::Match& route)
{
  std::optional<Target> target = parseTarget(rawTarget);
  if (rawTarget == "*")
  {
    Response res{bh::status::bad_request, version};
    res.keep_alive(false);
    return res;
  }
  if (!target)
    return serverReply(version, bh::status::bad_request, "400 Bad Request");
  if (auto clean = cleanRequestPath(target->path); clean != target->path)
  {
    Response res{bh::status::moved_permanently, version};
    std::string location = escapePath(clean);
    if (!target->rawQuery.empty())
      location += "?" + target->rawQuery;
    res.set(bh::field::location, location);
    if (method == bh::verb::get || method == bh::verb::head)
    {
      res.set(bh::field::content_type, "text/html; charset=utf-8");
      if (method == bh::verb::get)
        res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return res;
  }
  // route is written only here; on the earlier returns it stays as the caller passed it.
  route = router.find(target->path);
  if (!route.handler && !route.upgrade)
  {
    Response res{bh::status::not_found, version};
    common::plainError(res, bh::status::not_found, "404 page not found");
    return res;
  }
  return std::nullopt;
}

asio::awaitable<void> peerGone(tcp::socket* sock)
{
  auto [ec] = co_await sock->async_wait(tcp::socket::wait_read, useAwait);
  if (ec)
    co_return;
  // MSG_PEEK leaves the byte for the parser. A result of 0 is the peer's end of stream, while
  // EAGAIN or EINTR says nothing about the peer.
  char c = 0;
  auto n = ::recv(sock->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    co_return;
  // Another wait for readability would return at once while those bytes stay unread, so a timer
  // that never expires parks the coroutine.
  asio::steady_timer forever(sock->get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(useAwait);
}

template <class Stream> asio::awaitable<void> closeConnection(Stream* stream)
{
  auto& tcpStream = beast::get_lowest_layer(*stream);
  // Set once, so lingerTime bounds the whole drain and not each read.
  tcpStream.expires_after(lingerTime);
  if constexpr (isTls<Stream>)
  {
    co_await stream->async_shutdown(useAwait);
  }
  else
  {
    boost::system::error_code ec;
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[4096];
    for (;;)
    {
      auto [rec, n] = co_await tcpStream.async_read_some(asio::buffer(scratch), useAwait);
      if (rec)
        break;
    }
  }
  tcpStream.close();
}

template asio::awaitable<void> closeConnection<PlainStream>(PlainStream*);
template asio::awaitable<void> closeConnection<TlsStream>(TlsStream*);

} // namespace detail
} // namespace hub::http
