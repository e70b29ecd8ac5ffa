/*
 * Converts between hex text and bytes, using a digit-value helper one way and a sixteen-entry
 * table the other.
 */
#include "support/hex.hpp"

#include "common/strings.hpp"

namespace hub::test {

std::vector<std::uint8_t> fromHex(std::string_view text)
{
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // The i + 1 test keeps text[i + 1] in range: "abc" yields only 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(common::hexDigit(text[i]) * 16 + common::hexDigit(text[i + 1])));
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes)
  {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

} // namespace hub::test
