#pragma once
// Small text helpers shared by the option parsing and the subsystems.

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::common {

/// Whether the code point is white space: ASCII space, \t \n \v \f \r, and
/// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(int cp) noexcept;

/// `s` without leading and trailing white space as isUnicodeSpace() defines
/// it. Invalid UTF-8 is never white space, so trimming stops at it.
std::string_view trimSpace(std::string_view s) noexcept;

/// `s` without leading and trailing spaces and tabs: HTTP's optional white
/// space around header values and list items.
std::string_view trimOws(std::string_view s) noexcept;

/// The value of one hexadecimal digit (either case), or -1. Inline, since
/// the JSON scanner reads every \u escape of a relayed payload through it.
constexpr int hexDigit(char c) noexcept
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// A non-empty run of ASCII digits as an unsigned number; nullopt for
/// anything else (sign, space, empty) or when it does not fit 64 bits.
std::optional<std::uint64_t> parseUint64(std::string_view s) noexcept;

/// A decimal int64 with an optional leading sign. Errors: "parse error" for
/// anything that is not digits, "value out of range" when it does not fit.
Result<std::int64_t> parseInt64(std::string_view s);

} // namespace hub::common
