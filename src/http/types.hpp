#pragma once
// What route handlers see of HTTP, whichever protocol (HTTP/1.1 or HTTP/2)
// carries the request.

#include "common/reply_body.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace hub::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

using Request = beast::http::request<beast::http::string_body>;
// Text, or a file streamed from disk (the static dashboard).
using Response = beast::http::response<common::ReplyBody>;

/// A route handler. It runs on the connection's strand (HTTP/1.1) or the
/// stream's task (HTTP/2) and returns the whole response; the server fills
/// in version and keep-alive. When the client goes away while the handler is
/// suspended, the server cancels the handler's coroutine (terminal
/// cancellation reaches whatever it is awaiting), so outbound calls end too.
using Handler = std::function<asio::awaitable<Response>(const Request&)>;

/// The connection a route may take over (the WebSocket endpoint).
/// monostate when the request came over HTTP/2, which cannot be upgraded.
using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;
using Connection = std::variant<std::monostate, PlainStream, TlsStream>;

/// A connection's place among those the server holds open: its share of the
/// connection cap and of the open-connections gauge, given back when the
/// last copy goes.
using ConnectionTicket = std::shared_ptr<void>;

/// A route that may take the connection. It returns a response when it did
/// not take it (refusals: 401, 400, 405). Once it has taken it (moved the
/// stream out of the Connection) it returns std::nullopt, and the server
/// ends the HTTP session with everything it held for the request. The route
/// may go on serving the stream as a task of its own; as long as it keeps
/// the ticket, the connection still counts as open.
using UpgradeHandler =
    std::function<asio::awaitable<std::optional<Response>>(Request, Connection&, ConnectionTicket)>;

} // namespace hub::http
