#pragma once
// One HTTP/1.1 connection, plain or over TLS after the handshake: persistent
// requests in order, each routed, its body read as the route allows, its
// handler run and its reply written. Internal to hub::http.

#include "http/connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

namespace hub::http::detail {

template <class Stream> class Http1Session
{
public:
  /// `conn` holds a Stream and belongs to the caller, which awaits run().
  /// `early`: bytes already read from the stream, parsed first.
  Http1Session(StatePtr st, Connection& conn, std::string peer, std::string_view early = {});

  /// Serves requests until the peer leaves, a deadline passes, a reply
  /// closes the connection or a route takes it over. `first`: the first
  /// request's deadline is already running (set at the accept).
  asio::awaitable<void> run();

private:
  // The header is read on its own; the body then goes to a parser of the
  // kind the route declared: kept whole, or thrown away.
  using HeaderParser = beast::http::request_parser<beast::http::empty_body>;
  using BodyParser = beast::http::request_parser<beast::http::string_body>;
  using DiscardParser = beast::http::request_parser<beast::http::buffer_body>;

  // Waits for the next request's first byte under the idle timer, then
  // reads its header under the header timer. False: the connection is over.
  asio::awaitable<bool> readHeader(HeaderParser& parser, bool first);
  // Reads the rest of the body under the body deadline. A parse error (the
  // route's limit included) comes back as the error; a deadline or a peer
  // that left as well, and those are quiet.
  template <class Parser> asio::awaitable<boost::system::error_code> readBody(Parser& parser);
  // The body of a route that takes one (`limit`), or of an upgrade, which
  // is dropped (`limit` 0), read before the handler runs; the refusals of
  // an oversized body are sent here. False: the connection is over.
  asio::awaitable<bool> bodyFirst(HeaderParser& parser, std::uint64_t limit, Request& req);
  // Reads and drops what is left of a body, up to discardLimit.
  asio::awaitable<boost::system::error_code> discardBody(HeaderParser& parser);
  // Writes a reply, closing the connection when the peer takes nothing for
  // writeTimeout. False: the connection is over.
  asio::awaitable<bool> write(Response& res);
  // The one way the server refuses a request on its own: `res` is written
  // and the connection closed, whatever the request asked for.
  asio::awaitable<void> refuse(Response res);
  // Runs the route's handler (or upgrade) on the whole request. nullopt:
  // the connection is over (the client left, the handler threw, or a route
  // took the connection and is done with it).
  asio::awaitable<std::optional<Response>> runRoute(Router::Match route, const Request& req);

  StatePtr st_;
  Connection& conn_;
  Stream& stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
};

} // namespace hub::http::detail
