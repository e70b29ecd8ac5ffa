#pragma once
// Exact-path routes and the catch-all "/". Built once before serving, then only read.

#include "http/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hub::http {

/// Answers a request from its header alone, before any of its body is
/// read (method, token, configuration checks). nullopt: read the body and
/// run the handler.
using HeaderCheck = std::function<std::optional<Response>(const Request& header)>;

/// What a route does with a request body. The server never holds more of a
/// body in memory than its route declares.
struct Body
{
  /// The route reads no body: its handler sees an empty one. After the
  /// reply, up to discardLimit bytes of body are read and thrown away so the
  /// connection can carry the next request; a larger body closes it.
  static Body none() { return {}; }
  /// The route takes a body of at most `limit` bytes, read whole before its
  /// handler runs; a larger one is answered 413 "http: request body too
  /// large" and the connection closed. `check`, when given, runs on the
  /// header first, and a reply from it is sent without reading the body.
  static Body upTo(std::uint64_t limit, HeaderCheck check = {}) { return Body{limit, std::move(check)}; }

  std::uint64_t limit = 0; // 0: the route reads no body
  HeaderCheck check;
};

/// How much unread body a no-body route throws away to keep the connection.
inline constexpr std::uint64_t discardLimit = 256 * 1024;

class Router
{
public:
  /// A route for exactly `path` (no prefix matching).
  void handle(std::string path, Handler h, Body body = Body::none());
  /// A route for exactly `path` that may take the connection over (the
  /// WebSocket endpoint). It reads no body: one of up to discardLimit bytes
  /// is thrown away before the handler runs, a larger one is refused 413.
  void upgrade(std::string path, UpgradeHandler h);
  /// The route "/": every path no other route matches. Without one, 404.
  void fallback(Handler h, Body body = Body::none());

  struct Match
  {
    const Handler* handler = nullptr;        // set for handle() and fallback() routes
    const UpgradeHandler* upgrade = nullptr; // set for upgrade() routes
    const Body* body = nullptr;              // set with handler
  };
  /// The largest body any route takes (0 when none takes one).
  std::uint64_t largestBody() const;

  /// Both null: no route (the server answers 404 "404 page not found").
  /// `path` is the decoded, clean request path.
  Match find(std::string_view path) const;

private:
  struct Route
  {
    Handler handler;
    Body body;
  };
  std::unordered_map<std::string, Route> handlers_;
  std::unordered_map<std::string, UpgradeHandler> upgrades_;
  std::optional<Route> fallback_;
};

} // namespace hub::http
