#pragma once
// Small text helpers shared by the option parsing and the subsystems.

#include <string_view>

namespace hub::common {

/// Whether the code point is white space: ASCII space, \t \n \v \f \r, and
/// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(int cp) noexcept;

/// `s` without leading and trailing white space as isUnicodeSpace() defines
/// it. Invalid UTF-8 is never white space, so trimming stops at it.
std::string_view trimSpace(std::string_view s) noexcept;

} // namespace hub::common
