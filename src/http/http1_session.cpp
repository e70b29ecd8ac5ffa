#include "http/http1_session.hpp"

#include "common/http_reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

namespace hub::http::detail {

namespace bh = beast::http;

template <class Stream>
Http1Session<Stream>::Http1Session(StatePtr st, Connection& conn, std::string peer)
  : st_(std::move(st)), conn_(conn), stream_(std::get<Stream>(conn)), peer_(std::move(peer))
{
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::refuse(Response res)
{
  res.keep_alive(false);
  res.prepare_payload();
  beast::get_lowest_layer(stream_).expires_never();
  auto [ec, n] = co_await bh::async_write(stream_, res, useAwait);
  if (!ec)
    co_await closeConnection(&stream_);
}

template <class Stream>
asio::awaitable<bool> Http1Session<Stream>::readHeader(Parser& parser, bool first)
{
  auto& tcpStream = beast::get_lowest_layer(stream_);
  const auto& opts = st_->options;
  if (!first) {
    if (buffer_.size() == 0) {
      tcpStream.expires_after(opts.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), useAwait);
      if (ec)
        co_return false;
      buffer_.commit(n);
    }
    tcpStream.expires_after(opts.headerTimeout);
  }
  parser.header_limit(kHeaderLimit);
  // The route's limit is applied once the route is known.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bh::async_read_header(stream_, buffer_, parser, useAwait);
  if (!ec) {
    tcpStream.expires_never();
    co_return true;
  }
  if (ec == bh::error::header_limit)
    co_await refuse(serverReply(11, bh::status::request_header_fields_too_large,
                                "431 Request Header Fields Too Large"));
  else if (!quietIoError(ec))
    co_await refuse(serverReply(11, bh::status::bad_request, "400 Bad Request"));
  co_return false;
}

template <class Stream>
asio::awaitable<std::optional<Response>> Http1Session<Stream>::runRoute(Router::Match route, const Request& req)
{
  if (route.upgrade) {
    try {
      co_return co_await (*route.upgrade)(req, conn_);
    } catch (...) {
      logException(fmt::format("http: panic serving {}", peer_), std::current_exception());
      co_return std::nullopt;
    }
  }
  // Not awaitable_operators' ||: it waits for the first *success*, so a
  // handler that throws would sit until the client leaves.
  auto ex = co_await asio::this_coro::executor;
  auto [order, handlerError, handlerReply, watchError] =
    co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, (*route.handler)(req), asio::deferred),
      asio::co_spawn(ex, peerGone(&beast::get_lowest_layer(stream_).socket()), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0)
    co_return std::nullopt; // the client left; the handler was cancelled
  if (handlerError) {
    logException(fmt::format("http: panic serving {}", peer_), handlerError);
    co_return std::nullopt;
  }
  co_return std::move(handlerReply);
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::run()
{
  for (bool first = true;; first = false) {
    Parser parser;
    if (!co_await readHeader(parser, first))
      co_return;

    const auto& hdr = parser.get();
    Router::Match route;
    std::optional<Response> reply;
    if (hdr.version() >= 11 && hdr.find(bh::field::host) == hdr.end())
      reply = serverReply(hdr.version(), bh::status::bad_request, "400 Bad Request: missing required Host header");
    else
      reply = routeRequest(*st_->router, hdr.method(), hdr.target(), hdr.version(), route);

    // The body is read whole before anything answers, so a keep-alive
    // connection is positioned at the next request either way.
    if (!parser.is_done()) {
      if (route.bodyLimit)
        parser.body_limit(*route.bodyLimit);
      auto declared = parser.content_length();
      auto tooLarge = [&] {
        Response res{bh::status::payload_too_large, hdr.version()};
        common::plainError(res, bh::status::payload_too_large, "http: request body too large");
        return res;
      };
      if (route.bodyLimit && declared && *declared > *route.bodyLimit) {
        co_await refuse(tooLarge());
        co_return;
      }
      if (auto expect = hdr[bh::field::expect]; beast::iequals(expect, "100-continue") && hdr.version() >= 11) {
        bh::response<bh::empty_body> cont{bh::status::continue_, 11};
        auto [cec, cn] = co_await bh::async_write(stream_, cont, useAwait);
        if (cec)
          co_return;
      }
      auto [bec, bn] = co_await bh::async_read(stream_, buffer_, parser, useAwait);
      if (bec) {
        if (bec == bh::error::body_limit)
          co_await refuse(tooLarge());
        else if (!quietIoError(bec))
          co_await refuse(serverReply(11, bh::status::bad_request, "400 Bad Request"));
        co_return;
      }
    }

    Request req = parser.release();
    bool keepAlive = req.keep_alive();
    if (!reply) {
      reply = co_await runRoute(route, req);
      if (!reply)
        co_return;
    }

    finishResponse(*reply, req, keepAlive);
    keepAlive = reply->keep_alive();
    auto [wec, wn] = co_await bh::async_write(stream_, *reply, useAwait);
    if (wec)
      co_return;
    if (!keepAlive) {
      co_await closeConnection(&stream_);
      co_return;
    }
  }
}

template class Http1Session<PlainStream>;
template class Http1Session<TlsStream>;

} // namespace hub::http::detail
