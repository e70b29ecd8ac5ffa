/*
 * Trims white space and parses decimal numbers. trimSpace works on whole UTF-8 characters through
 * decodeUtf8 and isUnicodeSpace, while trimOws looks at single bytes; both return a view into the
 * caller's text, which must outlive it. The two parsers test for overflow before adding each
 * digit, so the unsigned sum never wraps.
 */
#include "common/strings.hpp"

#include "common/quote.hpp"

#include <limits>

namespace hub::common {

bool isUnicodeSpace(int cp) noexcept
{
  switch (cp)
  {
  case ' ':
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) noexcept
{
  std::size_t len = 0;
  while (!s.empty() && isUnicodeSpace(decodeUtf8(s, len)))
    s.remove_prefix(len);
  while (!s.empty())
  {
    // The last character starts at most 3 continuation bytes (10xxxxxx) back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const int cp = decodeUtf8(s.substr(start), len);
    // The character must end exactly where the text does: for the bytes 20 80, start steps back to
    // the space, but its length of 1 leaves 80 over, so nothing is trimmed.
    if (start + len != s.size() || !isUnicodeSpace(cp))
      break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trimOws(std::string_view s) noexcept
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseUint64(std::string_view s) noexcept
{
  if (s.empty())
    return std::nullopt;
  constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s)
  {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rounding down keeps this exact at the edge: the limit ends in 5, so after
    // 1844674407370955161 the digit 5 passes and 6 is refused.
    if (v > (limit - digit) / 10)
      return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

Result<std::int64_t> parseInt64(std::string_view s)
{
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-'))
  {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "+" or "-" fails like an empty text.
  if (s.empty())
    return Error("parse error");
  // Accumulate the magnitude unsigned so that the most negative value fits.
  constexpr std::uint64_t limitPos = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = neg ? limitPos + 1 : limitPos;
  std::uint64_t v = 0;
  for (char c : s)
  {
    if (c < '0' || c > '9')
      return Error("parse error");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The first problem met decides the error, so a letter after too many digits still gives
    // "value out of range".
    if (v > (limit - digit) / 10)
      return Error("value out of range");
    v = v * 10 + digit;
  }
  // The magnitude 9223372036854775808 does not fit a positive int64, so it cannot be converted and
  // then negated like the others.
  if (neg)
    return v == limitPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

} // namespace hub::common
