#pragma once
// One HTTP/1.1 connection, plain or over TLS after the handshake: persistent
// requests in order, each routed, its body read as the route allows, its
// handler run and its reply written. Internal to hub::http.

#include "http/connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>

namespace hub::http::detail {

/// Beast's request parser, less the one way it fails by throwing: a field
/// name or value too long for Beast's 16-bit offsets throws from inside the
/// read operation, past the coroutine, out of the I/O thread's run loop, and
/// the connection's completion never runs. Here such a field is the header
/// limit's error instead, trailers included.
template <class Body> class RequestParser : public beast::http::request_parser<Body>
{
  using Base = beast::http::request_parser<Body>;

public:
  /// The longest name or value Beast can store.
  static constexpr std::size_t maxField = 65533;

  RequestParser() = default;
  template <class Other>
  explicit RequestParser(RequestParser<Other>&& other)
      : Base(static_cast<beast::http::request_parser<Other>&&>(other))
  {}

private:
  void on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override
  {
    if (nameText.size() > maxField || value.size() > maxField)
    {
      ec = beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, nameText, value);
  }
};

template <class Stream> class Http1Session
{
public:
  /// `conn` holds a Stream and belongs to the caller, which awaits run().
  /// `early`: bytes already read from the stream, parsed first. `ticket`
  /// goes to an upgrade route that takes the connection.
  Http1Session(StatePtr st, Connection& conn, std::string peer, std::string_view early = {},
               ConnectionTicket ticket = {});

  /// Serves requests until the peer leaves, a deadline passes, a reply
  /// closes the connection or a route takes it over. The first
  /// request's deadline is already running (set at the accept).
  asio::awaitable<void> run();

private:
  // The header is read on its own; the body then goes to a parser of the
  // kind the route declared: kept whole, or thrown away.
  using HeaderParser = RequestParser<beast::http::empty_body>;
  using BodyParser = RequestParser<beast::http::string_body>;
  using DiscardParser = RequestParser<beast::http::buffer_body>;

  // Reads until the parser has the whole header, counting what is held.
  asio::awaitable<boost::system::error_code> readHeaderBytes(HeaderParser& parser);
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
  ConnectionTicket ticket_;
  HeaderHold hold_; // the current request's header, until it is answered
  // Never more than a whole header and one read: a chunk line or trailer
  // without end is then the parser's error, not memory.
  static constexpr std::size_t bufferLimit = headerLimit + 65536;
  // Kept between requests only up to this: one big header must not pin its
  // buffer for the life of a kept-alive connection.
  static constexpr std::size_t bufferKept = 16384;
  beast::flat_buffer buffer_;
};

} // namespace hub::http::detail
