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

/// A route that may take the connection. It returns a response when it did
/// not take it (refusals: 401, 400, 405); once it has taken it, it returns
/// std::nullopt only when it is done with it, and the server drops it.
using UpgradeHandler = std::function<asio::awaitable<std::optional<Response>>(Request, Connection&)>;

} // namespace hub::http
