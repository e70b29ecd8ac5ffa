#include "common/error.hpp"

#include <stdexcept>

namespace hub::common {

Error::Error(std::string text)
  : impl_(std::make_shared<const Impl>(Impl{std::move(text), nullptr}))
{
}

Error Error::wrap(std::string_view prefix, const Error& cause)
{
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause)
{
  Error e(std::string{});
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::make_shared<const Error>(cause)});
  return e;
}

bool Error::is(const Error& sentinel) const noexcept
{
  for (const Error* e = this; e != nullptr; e = e->cause())
  {
    if (e->impl_ == sentinel.impl_)
      return true;
  }
  return false;
}

void throw_exception_from_error(const Error& e, const boost::source_location&)
{
  throw std::runtime_error(e.text());
}

} // namespace hub::common
