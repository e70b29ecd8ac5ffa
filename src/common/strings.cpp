#include "common/strings.hpp"

#include "common/quote.hpp"

namespace hub::common {

bool isUnicodeSpace(int cp) noexcept
{
  switch (cp)
  {
  case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
  case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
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
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const int cp = decodeUtf8(s.substr(start), len);
    if (start + len != s.size() || !isUnicodeSpace(cp))
      break;
    s.remove_suffix(len);
  }
  return s;
}

} // namespace hub::common
