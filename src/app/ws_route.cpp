#include "app/ws_route.hpp"

#include "common/http_reply.hpp"
#include "common/logger.hpp"
#include "common/query.hpp"
#include "common/strings.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/crypto.h>

#include <array>
#include <utility>

namespace hub::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Whether any comma-separated token of any `field` line equals `want`.
bool headerHasToken(const http::Request& req, bhttp::field field, std::string_view want)
{
  auto [first, last] = req.equal_range(field);
  for (auto it = first; it != last; ++it)
  {
    std::string_view v(it->value().data(), it->value().size());
    while (true)
    {
      auto comma = v.find(',');
      if (beast::iequals(common::trimOws(v.substr(0, comma)), want))
        return true;
      if (comma == std::string_view::npos)
        break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isBase64Char(char ch)
{
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
         ch == '/';
}

// Standard Base64 of 16 bytes is 22 symbols and "==". Line breaks inside the
// value are skipped, as common Base64 decoders do.
bool isKeyOf16Bytes(std::string_view key)
{
  std::string compact;
  for (char ch : key)
    if (ch != '\r' && ch != '\n')
      compact.push_back(ch);
  if (compact.size() != 24 || compact[22] != '=' || compact[23] != '=')
    return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (!isBase64Char(compact[i]))
      return false;
  return true;
}

std::string_view fieldValue(const http::Request& req, bhttp::field f)
{
  auto v = req[f];
  return {v.data(), v.size()};
}

http::Response refusal(bhttp::status status, std::string_view text)
{
  metrics::get()
      .http.handshakeRefusals[metrics::slotOf(metrics::handshakeStatuses, static_cast<unsigned>(status))]
      .add();
  http::Response res;
  common::plainError(res, status, text);
  return res;
}

// Beast adds its own Server header to the 101 reply unless the decorator set
// one; an empty value is the closest it allows to no header at all.
void blankServerHeader(websocket::response_type& res)
{
  res.set(bhttp::field::server, "");
}

template <class WebSocket>
asio::awaitable<void> upgradeAndServe(std::shared_ptr<signaling::Hub> hub, signaling::Timings timings,
                                      WebSocket ws, http::Request req)
{
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  pmd.client_enable = false;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::decorator(&blankServerHeader));
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.write_buffer_bytes(1024);
  beast::get_lowest_layer(ws).expires_never();

  restateHandshake(req);
  auto [ec] = co_await ws.async_accept(req, useTuple);
  if (ec)
  {
    common::logf("hub: upgrade failed: {}", common::errorText(ec));
    co_return;
  }
  metrics::UpgradedConnection counted;
  co_await signaling::Serve(std::move(hub), std::move(ws), timings);
}

// `conn` is the server's, and outlives this coroutine: the server awaits it.
asio::awaitable<std::optional<http::Response>> serveWs(std::string token, std::shared_ptr<signaling::Hub> hub,
                                                       signaling::Timings timings, http::Request req,
                                                       http::Connection* conn)
{
  if (!token.empty())
  {
    auto given = common::queryValue(std::string_view(req.target().data(), req.target().size()), "token");
    if (!given || !common::tokenMatches(*given, token))
      co_return refusal(bhttp::status::unauthorized, "unauthorized");
  }

  if (auto fault = checkHandshake(req))
  {
    common::logf("hub: upgrade failed: {}", fault->reason);
    auto res = refusal(fault->status, bhttp::obsolete_reason(fault->status));
    res.set(bhttp::field::sec_websocket_version, "13");
    co_return res;
  }

  if (auto* plain = std::get_if<http::PlainStream>(conn))
    co_await upgradeAndServe(std::move(hub), timings, signaling::PlainWebSocket(std::move(*plain)),
                             std::move(req));
  else if (auto* tls = std::get_if<http::TlsStream>(conn))
    co_await upgradeAndServe(std::move(hub), timings, signaling::TlsWebSocket(std::move(*tls)),
                             std::move(req));
  else
  {
    // An HTTP/2 request that somehow passed the checks: there is no byte
    // stream to take over.
    common::logf("hub: upgrade failed: {}", "websocket: the connection cannot be taken over");
    co_return refusal(bhttp::status::internal_server_error, "Internal Server Error");
  }
  co_return std::nullopt;
}

} // namespace

std::optional<HandshakeFault> checkHandshake(const http::Request& req)
{
  constexpr std::string_view notWebSocket = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(req, bhttp::field::connection, "upgrade"))
    return HandshakeFault{bhttp::status::bad_request,
                          std::string(notWebSocket) + "'upgrade' token not found in 'Connection' header"};
  if (!headerHasToken(req, bhttp::field::upgrade, "websocket"))
    return HandshakeFault{bhttp::status::bad_request,
                          std::string(notWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  if (req.method() != bhttp::verb::get)
    return HandshakeFault{bhttp::status::method_not_allowed,
                          std::string(notWebSocket) + "request method is not GET"};
  if (!headerHasToken(req, bhttp::field::sec_websocket_version, "13"))
    return HandshakeFault{bhttp::status::bad_request,
                          "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  if (!isKeyOf16Bytes(fieldValue(req, bhttp::field::sec_websocket_key)))
    return HandshakeFault{bhttp::status::bad_request,
                          "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                          "Base64 encoded value of 16-byte in length"};
  return std::nullopt;
}

void restateHandshake(http::Request& req)
{
  // The hub's rules are looser than Beast's in places (tokens on a second
  // header line, "8, 13" as the version, HTTP/1.0, no Host).
  std::string key;
  for (char ch : fieldValue(req, bhttp::field::sec_websocket_key))
    if (ch != '\r' && ch != '\n')
      key.push_back(ch);
  req.version(11);
  req.set(bhttp::field::connection, "upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, key);
  if (req.count(bhttp::field::host) == 0)
    req.set(bhttp::field::host, "");
}

http::UpgradeHandler wsRoute(std::string token, std::shared_ptr<signaling::Hub> hub,
                             signaling::Timings timings)
{
  return
      [token = std::move(token), hub = std::move(hub), timings](http::Request req, http::Connection& conn) {
        return serveWs(token, hub, timings, std::move(req), &conn);
      };
}

} // namespace hub::app
