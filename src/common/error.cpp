/*
 * Builds error values whose text is composed up front, while a wrapped error stays reachable
 * through cause(). The content sits in one shared immutable block, and is() walks the chain
 * comparing the addresses of those blocks, so two errors with equal text still differ. Wrapping an
 * error_code or plain text joins text only and leaves no cause to find.
 */
#include "common/error.hpp"

#include <boost/asio/error.hpp>

#include <stdexcept>

namespace hub::common {

Error::Error(std::string text) : impl_(std::make_shared<const Impl>(Impl{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause)
{
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), cause);
}

Error Error::wrap(std::string_view prefix, const boost::system::error_code& ec)
{
  return wrap(prefix, std::string_view(errorText(ec)));
}

Error Error::wrap(std::string_view prefix, std::string_view causeText)
{
  std::string text(prefix);
  text += ": ";
  text += causeText;
  return Error(std::move(text));
}

Error Error::withCause(std::string text, const Error& cause)
{
  Error e(std::string{});
  // Copying the cause copies just its pointer, so a sentinel keeps its identity inside the chain.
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

std::string errorText(const boost::system::error_code& ec)
{
  std::string m = ec.message();
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::asio::error::get_netdb_category() ||
      cat == boost::system::generic_category())
  {
    // "Address already in use" becomes "address already in use", while a message starting with
    // "SSL" stays, since its second letter is upper case too.
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
      m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string errnoText(int err)
{
  return errorText(boost::system::error_code(err, boost::system::system_category()));
}

void throw_exception_from_error(const Error& e, const boost::source_location&)
{
  throw std::runtime_error(e.text());
}

} // namespace hub::common
