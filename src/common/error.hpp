#pragma once
// Errors as values: a text, and the cause it wraps, kept attached.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace hub::common {

/// An error value. Copies share identity, so a sentinel made once can be
/// recognised anywhere in a chain with is().
class Error
{
public:
  /// A new error with the given text and no cause.
  explicit Error(std::string text);
  /// An error with empty text (boost::system::result needs one).
  Error() : Error(std::string{}) {}

  /// "prefix: " + cause.text(), with cause kept attached.
  static Error wrap(std::string_view prefix, const Error& cause);
  /// "prefix: " + errorText(ec): a system or library failure crossing into
  /// hub logic.
  static Error wrap(std::string_view prefix, const boost::system::error_code& ec);
  /// "prefix: " + causeText, for causes that are only text (a parser's
  /// message, a peer's reason).
  static Error wrap(std::string_view prefix, std::string_view causeText);

  /// An error whose whole text is given, with cause attached (for formats
  /// where the cause's text is not simply appended, e.g. "bad cidr \"{}\": {}"
  /// with the cause's text last).
  static Error withCause(std::string text, const Error& cause);

  const std::string& text() const noexcept { return impl_->text; }
  /// The wrapped error, or nullptr.
  const Error* cause() const noexcept { return impl_->cause ? impl_->cause.get() : nullptr; }
  /// True when this error or any error in its cause chain is `sentinel` itself.
  bool is(const Error& sentinel) const noexcept;

private:
  struct Impl
  {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

// boost::system::result needs to know how to throw one of ours from .value();
// hub code checks has_value() instead, so this is only reached by mistake.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

/// An error_code's message the way the hub's other errors read: system,
/// generic and resolver messages start lower case ("bind: address already in
/// use"), unless they start with an acronym; other categories keep their text.
std::string errorText(const boost::system::error_code& ec);
/// errorText of a system errno value.
std::string errnoText(int err);

template <class T> using Result = boost::system::result<T, Error>;

/// Result of an operation with no value.
using Status = boost::system::result<void, Error>;

} // namespace hub::common
