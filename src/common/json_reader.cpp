/*
 * Reads JSON step by step from a scanner, with the caller naming the type it expects. For a
 * container, open() reports through `more` whether there are elements, and next() after each one
 * keeps or clears it; in objects memberKey() comes before each value. A null is accepted for every
 * typed read and leaves the caller's variable as it was. Methods return false on failure and
 * record the kind in failure_.
 */
#include "common/json_reader.hpp"

#include <charconv>
#include <limits>

namespace hub::common {

bool JsonReader::isNull() noexcept
{
  return peek() == 'n';
}

char JsonReader::peek() noexcept
{
  s_.skipSpace();
  return s_.peek();
}

bool JsonReader::malformed() noexcept
{
  failure_ = Failure::malformed;
  return false;
}

bool JsonReader::wrongType() noexcept
{
  // The first failure is kept here, whereas malformed() overwrites a wrong type.
  if (failure_ == Failure::none)
    failure_ = Failure::wrongType;
  return false;
}

bool JsonReader::open(char opening, char closing, bool& more) noexcept
{
  more = false;
  const char c = peek();
  if (c == 'n')
    return s_.null() || malformed();
  if (c != opening)
    return c == '\0' ? malformed() : wrongType();
  if (depth_ + 1 > maxJsonDepth)
    return malformed();
  s_.consume(opening);
  s_.skipSpace();
  // An empty container leaves depth_ alone, because next(), which lowers it, is not called for
  // one.
  if (s_.consume(closing))
    return true;
  ++depth_;
  more = true;
  return true;
}

bool JsonReader::atEnd() noexcept
{
  s_.skipSpace();
  return s_.atEnd();
}

bool JsonReader::string(std::string& out)
{
  const char c = peek();
  if (c == 'n')
    return s_.null() || malformed();
  if (c != '"')
    return c == '\0' ? malformed() : wrongType();
  return s_.decodeString(out) || malformed();
}

bool JsonReader::integerBits(std::uint64_t& out)
{
  const char c = peek();
  if (c == 'n')
    return s_.null() || malformed();
  if (c != '-' && (c < '0' || c > '9'))
    return c == '\0' ? malformed() : wrongType();
  const std::size_t start = s_.position();
  if (!s_.value(depth_, nullptr))
    return malformed();
  const std::string_view text = s_.since(start);
  // "1.0" and "1e3" are valid numbers but not integers, even where the value is whole.
  if (text.find_first_of(".eE") != std::string_view::npos)
    return wrongType();
  const char* end = text.data() + text.size();
  if (text[0] == '-')
  {
    std::int64_t v = 0;
    if (std::from_chars(text.data(), end, v).ec != std::errc())
      return wrongType();
    // Negative values travel as two's complement bits, which integer() casts back.
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  std::uint64_t v = 0;
  if (std::from_chars(text.data(), end, v).ec != std::errc())
    return wrongType();
  out = v;
  return true;
}

bool JsonReader::integer(std::int64_t& out)
{
  // Handled before integerBits(), which also succeeds on null and would leave `bits` at 0 to
  // overwrite `out`.
  if (isNull())
    return s_.null() || malformed();
  const bool negative = peek() == '-';
  std::uint64_t bits = 0;
  if (!integerBits(bits))
    return false;
  // 9223372036854775808 fits the unsigned type but would turn negative in the cast.
  if (!negative && bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return wrongType();
  out = static_cast<std::int64_t>(bits);
  return true;
}

bool JsonReader::raw(std::string_view& out)
{
  s_.skipSpace();
  const std::size_t start = s_.position();
  if (!s_.value(depth_, nullptr))
    return malformed();
  out = s_.since(start);
  return true;
}

bool JsonReader::skip()
{
  s_.skipSpace();
  return s_.value(depth_, nullptr) || malformed();
}

bool JsonReader::memberKey(bool& matchable)
{
  s_.skipSpace();
  if (s_.peek() != '"' || !s_.decodeString(key_))
    return malformed();
  s_.skipSpace();
  if (!s_.consume(':'))
    return malformed();
  matchable = foldKey(key_, folded_);
  return true;
}

bool JsonReader::next(char close, bool& more) noexcept
{
  s_.skipSpace();
  // `more` stays true after a comma, so in {"a":1,} memberKey() meets the brace and fails.
  if (s_.consume(','))
    return true;
  if (!s_.consume(close))
    return malformed();
  --depth_;
  more = false;
  return true;
}

} // namespace hub::common
