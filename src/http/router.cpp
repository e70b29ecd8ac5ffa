#include "http/router.hpp"

namespace hub::http {

void Router::handle(std::string path, Handler h, BodyLimit bodyLimit)
{
  handlers_.insert_or_assign(std::move(path), Route{std::move(h), bodyLimit});
}

void Router::upgrade(std::string path, UpgradeHandler h)
{
  upgrades_.insert_or_assign(std::move(path), std::move(h));
}

void Router::fallback(Handler h, BodyLimit bodyLimit)
{
  fallback_ = Route{std::move(h), bodyLimit};
}

Router::Match Router::find(std::string_view path) const
{
  Match m;
  std::string key(path);
  if (auto it = handlers_.find(key); it != handlers_.end()) {
    m.handler = &it->second.handler;
    m.bodyLimit = it->second.bodyLimit;
  } else if (auto up = upgrades_.find(key); up != upgrades_.end()) {
    m.upgrade = &up->second;
  } else if (fallback_) {
    m.handler = &fallback_->handler;
    m.bodyLimit = fallback_->bodyLimit;
  }
  return m;
}

} // namespace hub::http
