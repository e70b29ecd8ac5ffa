#pragma once
// One HTTP/1.1 connection, plain or over TLS after the handshake: persistent
// requests in order, each routed, its body read as the route allows, its
// handler run and its reply written. Internal to hub::http.

#include "http/connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

namespace hub::http::detail {

template <class Stream>
class Http1Session
{
public:
  /// `conn` holds a Stream and belongs to the caller, which awaits run().
  Http1Session(StatePtr st, Connection& conn, std::string peer);

  /// Serves requests until the peer leaves, a deadline passes, a reply
  /// closes the connection or a route takes it over. `first`: the first
  /// request's deadline is already running (set at the accept).
  asio::awaitable<void> run();

private:
  using Parser = beast::http::request_parser<beast::http::string_body>;

  // Waits for the next request's first byte under the idle timer, then
  // reads its header under the header timer. False: the connection is over.
  asio::awaitable<bool> readHeader(Parser& parser, bool first);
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
