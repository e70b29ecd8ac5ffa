/*
 * Stores exact-path routes in two hash maps plus one optional catch-all, and answers lookups with
 * pointers into that storage. Registration must be finished before lookups begin, since replacing
 * a route changes what an earlier Match points to.
 */
#include "http/router.hpp"

#include <algorithm>

namespace hub::http {

void Router::handle(std::string path, Handler h, Body body)
{
  handlers_.insert_or_assign(std::move(path), Route{std::move(h), std::move(body)});
}

void Router::upgrade(std::string path, UpgradeHandler h)
{
  upgrades_.insert_or_assign(std::move(path), std::move(h));
}

void Router::fallback(Handler h, Body body)
{
  fallback_ = Route{std::move(h), std::move(body)};
}

std::uint64_t Router::largestBody() const
{
  std::uint64_t most = fallback_ ? fallback_->body.limit : 0;
  for (const auto& [path, route] : handlers_)
    most = std::max(most, route.body.limit);
  return most;
}

Router::Match Router::find(std::string_view path) const
{
  Match m;
  std::string key(path);
  // A path registered both ways resolves to the plain handler, because this map is consulted
  // before upgrades_.
  if (auto it = handlers_.find(key); it != handlers_.end())
  {
    m.handler = &it->second.handler;
    m.body = &it->second.body;
  }
  else if (auto up = upgrades_.find(key); up != upgrades_.end())
  {
    m.upgrade = &up->second;
  }
  else if (fallback_)
  {
    m.handler = &fallback_->handler;
    m.body = &fallback_->body;
  }
  return m;
}

} // namespace hub::http
