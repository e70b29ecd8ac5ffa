#pragma once
// Exact-path routes and the catch-all "/". Built once before serving, then only read.

#include "http/types.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace hub::http {

class Router
{
public:
  /// A route for exactly `path` (no prefix matching).
  void handle(std::string path, Handler h);
  /// A route for exactly `path` that may take the connection over (the WebSocket endpoint).
  void upgrade(std::string path, UpgradeHandler h);
  /// The route "/": every path no other route matches. Without one, 404.
  void fallback(Handler h);

  struct Match
  {
    const Handler* handler = nullptr;        // set for handle() and fallback() routes
    const UpgradeHandler* upgrade = nullptr; // set for upgrade() routes
  };
  /// Both null: no route (the server answers 404 "404 page not found").
  Match find(std::string_view path) const;

private:
  std::unordered_map<std::string, Handler> handlers_;
  std::unordered_map<std::string, UpgradeHandler> upgrades_;
  Handler fallback_;
};

} // namespace hub::http
