#pragma once
// Exact-path routes and the catch-all "/". Built once before serving, then only read.

#include "http/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hub::http {

/// Bodies are read whole into the request before a handler runs, so each
/// route bounds what it will hold in memory. A body over the limit is
/// answered 413 "http: request body too large" and the connection closed.
/// nullopt: no limit.
using BodyLimit = std::optional<std::uint64_t>;
inline constexpr std::uint64_t kDefaultBodyLimit = 64ull << 20;

class Router
{
public:
  /// A route for exactly `path` (no prefix matching).
  void handle(std::string path, Handler h, BodyLimit bodyLimit = kDefaultBodyLimit);
  /// A route for exactly `path` that may take the connection over (the WebSocket endpoint).
  void upgrade(std::string path, UpgradeHandler h);
  /// The route "/": every path no other route matches. Without one, 404.
  void fallback(Handler h, BodyLimit bodyLimit = kDefaultBodyLimit);

  struct Match
  {
    const Handler* handler = nullptr;        // set for handle() and fallback() routes
    const UpgradeHandler* upgrade = nullptr; // set for upgrade() routes
    BodyLimit bodyLimit = kDefaultBodyLimit;
  };
  /// Both null: no route (the server answers 404 "404 page not found").
  /// `path` is the decoded, clean request path.
  Match find(std::string_view path) const;

private:
  struct Route
  {
    Handler handler;
    BodyLimit bodyLimit;
  };
  std::unordered_map<std::string, Route> handlers_;
  std::unordered_map<std::string, UpgradeHandler> upgrades_;
  std::optional<Route> fallback_;
};

} // namespace hub::http
