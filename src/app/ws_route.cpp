#include "app/ws_route.hpp"

#include "common/http_reply.hpp"
#include "common/logger.hpp"
#include "common/query.hpp"
#include "common/quote.hpp"
#include "common/strings.hpp"
#include "http/counters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace hub::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// WebSocket connections held per client address, shared by every
// connection of the route.
class AddressCounts
{
public:
  // Counts one more for `address` unless it holds `limit` already (then
  // false, and `held` says how many).
  bool take(const std::string& address, std::int64_t limit, std::int64_t& held)
  {
    std::lock_guard lock(mu_);
    auto& n = counts_[address];
    held = n;
    if (limit > 0 && n >= limit)
    {
      if (n == 0)
        counts_.erase(address);
      return false;
    }
    ++n;
    return true;
  }
  void give(const std::string& address)
  {
    std::lock_guard lock(mu_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second <= 0)
      counts_.erase(it);
  }

private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> counts_;
};

struct RouteState
{
  std::string token;
  std::shared_ptr<signaling::Hub> hub;
  signaling::Timings timings;
  WsLimits limits;
  AddressCounts counts;
};

// The client's address as the log writes it, IPv4-mapped IPv6 as IPv4.
std::optional<std::string> peerAddress(const http::Connection& conn)
{
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep;
  if (const auto* plain = std::get_if<http::PlainStream>(&conn))
    ep = plain->socket().remote_endpoint(ec);
  else if (const auto* tls = std::get_if<http::TlsStream>(&conn))
    ep = tls->next_layer().socket().remote_endpoint(ec);
  else
    return std::nullopt;
  if (ec)
    return std::nullopt;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

bool originAllowed(const http::Request& req, const std::vector<std::string>& allowed)
{
  if (allowed.empty())
    return true;
  auto it = req.find(bhttp::field::origin);
  if (it == req.end())
    return true; // not a browser: the Origin rule is a browser's
  std::string_view origin(it->value().data(), it->value().size());
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return beast::iequals(a, origin); });
}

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
  http::counters()
      .handshakeRefusals[metrics::slotOf(http::handshakeStatuses, static_cast<unsigned>(status))]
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

// What an open WebSocket holds of the route and the server, given back
// however it ends: its place under the per-address limit, its count in the
// gauge, and its place under the server's connection cap.
struct Held
{
  Held(std::shared_ptr<RouteState> r, http::ConnectionTicket t) : ticket(std::move(t)), route(std::move(r)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held()
  {
    if (address)
      route->counts.give(*address);
  }

  http::ConnectionTicket ticket; // first, so that the place under the cap goes last
  std::shared_ptr<RouteState> route;
  std::optional<std::string> address;
  std::optional<http::UpgradedConnection> upgraded;
};

// Completes once the WebSocket is open and its loops run as a task of their
// own: the HTTP session that read the request, the request itself and this
// coroutine all end then, and an idle client keeps none of them.
template <class WebSocket>
asio::awaitable<void> upgrade(std::unique_ptr<Held> held, WebSocket ws, http::Request req)
{
  ws.set_option(websocket::stream_base::decorator(&blankServerHeader));
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.write_buffer_bytes(1024);
  if constexpr (!std::is_same_v<WebSocket, signaling::PlainWebSocket>)
    beast::get_lowest_layer(ws).expires_never();

  restateHandshake(req);
  auto [ec] = co_await ws.async_accept(req, useTuple);
  if (ec)
  {
    common::logf("hub: upgrade failed: {}", common::errorText(ec));
    co_return;
  }
  held->upgraded.emplace();
  auto hub = held->route->hub;
  auto timings = held->route->timings;
  auto ex = ws.get_executor();
  asio::co_spawn(
      ex, signaling::Serve(std::move(hub), std::move(ws), timings),
      [held = std::move(held)](std::exception_ptr e) { common::logException("hub: websocket failed", e); });
}

// `conn` is the server's, and outlives this coroutine: the server awaits it.
asio::awaitable<std::optional<http::Response>> serveWs(std::shared_ptr<RouteState> route, http::Request req,
                                                       http::Connection* conn, http::ConnectionTicket ticket)
{
  const std::string& token = route->token;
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

  if (!originAllowed(req, route->limits.origins))
  {
    common::logf("hub: upgrade refused: origin {} not allowed",
                 common::quote(common::clip(fieldValue(req, bhttp::field::origin))));
    co_return refusal(bhttp::status::forbidden, "origin not allowed");
  }
  auto held = std::make_unique<Held>(route, std::move(ticket));
  const auto address = peerAddress(*conn);
  std::int64_t taken = 0;
  if (address && !route->counts.take(*address, route->limits.perIP, taken))
  {
    common::logf("hub: upgrade refused: {} holds {} WebSocket connections", *address, taken);
    co_return refusal(bhttp::status::too_many_requests, "too many connections");
  }
  held->address = address;

  if (auto* plain = std::get_if<http::PlainStream>(conn))
    co_await upgrade(std::move(held), signaling::PlainWebSocket(std::move(plain->socket())), std::move(req));
  else if (auto* tls = std::get_if<http::TlsStream>(conn))
    co_await upgrade(std::move(held), signaling::TlsWebSocket(std::move(*tls)), std::move(req));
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
                             signaling::Timings timings, WsLimits limits)
{
  auto route = std::make_shared<RouteState>();
  route->token = std::move(token);
  route->hub = std::move(hub);
  route->timings = timings;
  route->limits = std::move(limits);
  return [route](http::Request req, http::Connection& conn, http::ConnectionTicket ticket) {
    return serveWs(route, std::move(req), &conn, std::move(ticket));
  };
}

} // namespace hub::app
