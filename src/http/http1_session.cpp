/*
 * Serves the requests of one HTTP/1.1 connection strictly one after another. run() reads a header,
 * routes it, reads the body first if the route needs it, runs the handler, writes the reply and
 * then either closes or loops. buffer_ carries bytes from one request to the next, so pipelined
 * input is not lost, and hold_ charges header memory to the server's budget until the reply is
 * out. The steps share the stream's single deadline: each sets the one it needs and clears it on
 * success, so no old deadline cuts off a running handler.
 */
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
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace hub::http::detail {

namespace bh = beast::http;

// The early bytes are copied into buffer_, so the caller's view need only live through the
// constructor. hold_ refers to *st_, which is why st_ must be declared before it.
template <class Stream>
Http1Session<Stream>::Http1Session(StatePtr st, Connection& conn, std::string peer, std::string_view early,
                                   ConnectionTicket ticket)
    : st_(std::move(st)), conn_(conn), stream_(std::get<Stream>(conn)), peer_(std::move(peer)),
      ticket_(std::move(ticket)), hold_(*st_), buffer_(bufferLimit)
{
  buffer_.commit(asio::buffer_copy(buffer_.prepare(early.size()), asio::buffer(early)));
}

template <class Stream> asio::awaitable<bool> Http1Session<Stream>::write(Response& res)
{
  auto& tcpStream = beast::get_lowest_layer(stream_);
  bh::serializer<false, common::ReplyBody> sr{res};
  while (!sr.is_done())
  {
    // Armed again for every partial write, so writeTimeout limits a stall and not the whole reply:
    // a large body may take far longer as long as the peer keeps reading.
    tcpStream.expires_after(st_->options.writeTimeout);
    auto [ec, n] = co_await bh::async_write_some(stream_, sr, useAwait);
    if (ec)
      co_return false;
  }
  tcpStream.expires_never();
  co_return true;
}

template <class Stream> asio::awaitable<void> Http1Session<Stream>::refuse(Response res)
{
  res.keep_alive(false);
  // A refusal does not pass through finishResponse, so its Content-Length has to be set here.
  res.prepare_payload();
  // GCC 12 miscompiles co_await inside a condition: results go to locals first.
  bool written = co_await write(res);
  if (written)
    co_await closeConnection(&stream_);
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Session<Stream>::readHeaderBytes(HeaderParser& parser)
{
  // Beast's own header read would hold the bytes out of sight until the
  // header is whole; here every read is counted before the next one.
  std::uint64_t parsed = 0; // the start line, kept by the parser once read
  for (;;)
  {
    // Bytes left from the last request, or handed over as early input, are parsed before the
    // socket is read; otherwise a client that has already sent everything would be waited for in
    // vain.
    if (buffer_.size() > 0)
    {
      boost::system::error_code ec;
      auto used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      parsed += used;
      if (!ec && parser.is_header_done())
      {
        // With the header whole, the charge falls from buffer capacity to the parsed bytes. Taking
        // the smaller value means this can only shrink the hold, so set() cannot fail and its
        // result is not needed.
        hold_.set(std::min<std::uint64_t>(parsed, hold_.bytes())); // never more than already held
        co_return ec;
      }
      // need_more only means the header is still incomplete; the loop goes on to read.
      if (ec && ec != bh::error::need_more)
        co_return ec;
    }
    // The buffer's capacity, not its content: that is what stays in memory.
    if (!hold_.set(parsed + buffer_.capacity()))
      co_return bh::error::header_limit;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0)
      co_return bh::error::header_limit;
    auto [ec, n] =
        co_await stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 16384)), useAwait);
    // The raw stream reports a bare eof, so it is translated here: a close between requests
    // becomes end_of_stream, one inside a header partial_message. Both are quiet.
    if (ec == asio::error::eof)
      co_return parser.got_some() || buffer_.size() > 0 ? bh::error::partial_message
                                                        : bh::error::end_of_stream;
    if (ec)
      co_return ec;
    buffer_.commit(n);
  }
}

template <class Stream>
asio::awaitable<bool> Http1Session<Stream>::readHeader(HeaderParser& parser, bool first)
{
  auto& tcpStream = beast::get_lowest_layer(stream_);
  const auto& opts = st_->options;
  if (!first)
  {
    // The idle timer applies only when nothing is buffered. A pipelined request has already begun,
    // so it goes straight to the header timer.
    if (buffer_.size() == 0)
    {
      tcpStream.expires_after(opts.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), useAwait);
      if (ec)
        co_return false;
      buffer_.commit(n);
    }
    tcpStream.expires_after(opts.headerTimeout);
  }
  parser.header_limit(headerLimit);
  // The route's limit is applied once the route is known.
  parser.body_limit(boost::none);
  auto ec = co_await readHeaderBytes(parser);
  if (!ec)
  {
    tcpStream.expires_never();
    co_return true;
  }
  // header_limit also stands for a full server budget, so both cases answer 431. Version 11 is
  // given outright because the request's own may not have been parsed.
  if (ec == bh::error::header_limit)
    co_await refuse(
        serverReply(11, bh::status::request_header_fields_too_large, "431 Request Header Fields Too Large"));
  else if (!quietIoError(ec))
    co_await refuse(serverReply(11, bh::status::bad_request, "400 Bad Request"));
  co_return false;
}

template <class Stream>
template <class Parser>
asio::awaitable<boost::system::error_code> Http1Session<Stream>::readBody(Parser& parser)
{
  auto& tcpStream = beast::get_lowest_layer(stream_);
  const auto& opts = st_->options;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  char scratch[16384];
  while (!parser.is_done())
  {
    // Slow bodies are allowed, but not slower than the minimum rate.
    auto earned = std::chrono::seconds(received / std::max<std::uint64_t>(opts.bodyMinRate, 1));
    tcpStream.expires_at(start + opts.bodyTimeout + earned);
    if constexpr (std::is_same_v<Parser, DiscardParser>)
    {
      // The parser advances data and size as it fills the buffer, so both are reset before each
      // read. need_buffer then only says that scratch is full, and since its content is dropped,
      // that is no error.
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
    }
    auto [ec, n] = co_await bh::async_read_some(stream_, buffer_, parser, useAwait);
    if (ec == bh::error::need_buffer)
      ec = {};
    if (ec)
    {
      tcpStream.expires_never();
      co_return ec;
    }
    received += n;
  }
  tcpStream.expires_never();
  co_return boost::system::error_code{};
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Session<Stream>::discardBody(HeaderParser& parser)
{
  // Moves the parser's state out, so the caller must not use its HeaderParser, or references into
  // it, afterwards.
  DiscardParser discard{std::move(parser)};
  discard.body_limit(discardLimit);
  co_return co_await readBody(discard);
}

template <class Stream>
asio::awaitable<std::optional<Response>> Http1Session<Stream>::runRoute(Router::Match route,
                                                                        const Request& req)
{
  if (route.upgrade)
  {
    try
    {
      co_return co_await (*route.upgrade)(req, conn_, ticket_);
    }
    catch (...)
    {
      logException(fmt::format("http: panic serving {}", peer_), std::current_exception());
      co_return std::nullopt;
    }
  }
  // Not awaitable_operators' ||: it waits for the first *success*, so a
  // handler that throws would sit until the client leaves.
  auto ex = co_await asio::this_coro::executor;
  // Whichever finishes first cancels the other, and the group completes only when both have ended,
  // so neither coroutine outlives req or the socket. order[0] is 0 when the handler finished first
  // and 1 when the watch on the peer did.
  auto [order, handlerError, handlerReply, watchError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, (*route.handler)(req), asio::deferred),
          asio::co_spawn(ex, peerGone(&beast::get_lowest_layer(stream_).socket()), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0)
    co_return std::nullopt; // the client left; the handler was cancelled
  if (handlerError)
  {
    logException(fmt::format("http: panic serving {}", peer_), handlerError);
    co_return std::nullopt;
  }
  co_return std::move(handlerReply);
}

namespace {

Response tooLarge(unsigned version)
{
  Response res{bh::status::payload_too_large, version};
  common::plainError(res, bh::status::payload_too_large, "http: request body too large");
  return res;
}

} // namespace

template <class Stream>
asio::awaitable<bool> Http1Session<Stream>::bodyFirst(HeaderParser& parser, std::uint64_t limit, Request& req)
{
  const unsigned version = parser.get().version();
  auto declared = parser.content_length();
  // A declared length is refused before any of the body is read. A chunked body declares none, so
  // for it the parser's body limit catches the excess during the read.
  if (declared && *declared > (limit > 0 ? limit : discardLimit))
  {
    co_await refuse(tooLarge(version));
    co_return false;
  }
  if (limit == 0)
  {
    auto dec = co_await discardBody(parser);
    if (dec == bh::error::body_limit)
      co_await refuse(tooLarge(version));
    co_return !dec;
  }
  // Comes after the length check, so a client that waits for permission gets the 413 and not a
  // go-ahead for a body that would be refused. HTTP/1.0 has no 100 reply.
  if (auto expect = parser.get()[bh::field::expect]; beast::iequals(expect, "100-continue") && version >= 11)
  {
    bh::response<bh::empty_body> cont{bh::status::continue_, 11};
    auto [cec, cn] = co_await bh::async_write(stream_, cont, useAwait);
    if (cec)
      co_return false;
  }
  BodyParser whole{std::move(parser)};
  whole.body_limit(limit);
  auto bec = co_await readBody(whole);
  if (bec)
  {
    if (bec == bh::error::body_limit)
      co_await refuse(tooLarge(version));
    else if (!quietIoError(bec))
      co_await refuse(serverReply(11, bh::status::bad_request, "400 Bad Request"));
    co_return false;
  }
  // Replaces the header-only request with the complete message, body included.
  req = whole.release();
  co_return true;
}

template <class Stream> asio::awaitable<void> Http1Session<Stream>::run()
{
  for (bool first = true;; first = false)
  {
    HeaderParser parser;
    bool gotHeader = co_await readHeader(parser, first);
    if (!gotHeader)
      co_return;

    const auto& hdr = parser.get();
    const unsigned version = hdr.version();
    Router::Match route;
    std::optional<Response> reply;
    if (version >= 11 && hdr.find(bh::field::host) == hdr.end())
      reply = serverReply(version, bh::status::bad_request, "400 Bad Request: missing required Host header");
    else
      reply = routeRequest(*st_->router, hdr.method(), hdr.target(), version, route);

    // Stays null when a reply already exists or the route is an upgrade; the conditions below rely
    // on that.
    const Body* body = reply || !route.handler ? nullptr : route.body;
    Request req{hdr.base()};
    // The check sees the header alone, so it can turn a request away before its body is read.
    if (body && body->limit > 0 && body->check)
      reply = body->check(req);
    const bool takesBody = !reply && body && body->limit > 0;
    auto declared = parser.content_length();
    const bool bodyLeft = !parser.is_done();
    bool bodyRead = false;

    if (bodyLeft && (takesBody || (!reply && route.upgrade)))
    {
      // The connection is handed over at the end of the request, so an
      // upgrade's body goes first too.
      bool kept = co_await bodyFirst(parser, takesBody ? body->limit : 0, req);
      if (!kept)
        co_return;
      bodyRead = true;
    }

    bool keepAlive = req.keep_alive();
    if (!reply)
    {
      if (route.upgrade)
        hold_.set(0); // the route's own limits govern what it holds from here
      reply = co_await runRoute(route, req);
      if (!reply)
        co_return;
    }

    // A body nobody reads is answered first and then dropped, when it is
    // small enough to be worth keeping the connection for.
    const bool discardAfter = bodyLeft && !bodyRead;
    // Decided before the reply is written, so its Connection header tells the client about the
    // close. A chunked body's size is unknown here; if it proves too long, discardBody fails after
    // the reply and the connection closes then.
    if (discardAfter && declared && *declared > discardLimit)
      keepAlive = false;
    finishResponse(*reply, req, keepAlive);
    keepAlive = reply->keep_alive();
    bool written = co_await write(*reply);
    if (!written)
      co_return;
    if (keepAlive && discardAfter && !parser.is_done())
    {
      auto dec = co_await discardBody(parser);
      keepAlive = !dec;
    }
    if (!keepAlive)
    {
      co_await closeConnection(&stream_);
      co_return;
    }
    hold_.set(0);
    // Shrinking keeps unread bytes, so a pipelined request already in the buffer survives.
    if (buffer_.capacity() > bufferKept)
      buffer_.shrink_to_fit();
  }
}

// The member templates are defined in this source, so both stream types must be instantiated here
// for other sources to link.
template class Http1Session<PlainStream>;
template class Http1Session<TlsStream>;

} // namespace hub::http::detail
