/*
 * Turns arbitrary bytes into text fit for a log line, keeping printable UTF-8 and escaping the
 * rest. quote and escapeControls both run appendEscaped, which handles printable ASCII itself and
 * gives other bytes to decodeUtf8. The code point, or -1, then decides between a plain copy, a
 * short escape and a numeric one. The loop advances by the length decodeUtf8 sets, so that must be
 * at least 1 even on failure.
 */
#include "common/quote.hpp"

#include <fmt/format.h>

namespace hub::common {

int decodeUtf8(std::string_view s, std::size_t& len) noexcept
{
  len = 1;
  if (s.empty())
    return -1;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return b0;
  int need;
  int cp;
  int min;
  // C0 and C1 could only begin overlong forms of ASCII, and leads above F4 would exceed 0x10FFFF,
  // so both end in -1, as does a continuation byte in first place.
  if (b0 >= 0xC2 && b0 <= 0xDF)
  {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  }
  else if (b0 >= 0xE0 && b0 <= 0xEF)
  {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  }
  else if (b0 >= 0xF0 && b0 <= 0xF4)
  {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  }
  else
    return -1;
  if (s.size() < static_cast<std::size_t>(need) + 1)
    return -1;
  for (int i = 1; i <= need; ++i)
  {
    auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80)
      return -1;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not exclude these: E0 80 80 gives 0, below the minimum of 0x800, and
  // ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

bool isPrintable(int cp) noexcept
{
  if (cp < 0x20 || cp == 0x7F)
    return false;
  if (cp < 0x7F)
    return true;
  if (cp < 0xA1 || cp == 0xAD) // C1 controls, no-break space, soft hyphen
    return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) ||
      cp == 0x3000 || cp == 0xFEFF || cp == 0x1680 || cp == 0x180E || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false; // separators and format characters
  if ((cp >= 0xD800 && cp <= 0xF8FF) || cp >= 0xF0000)
    return false; // surrogates and private use
  // The mask catches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF))
    return false; // non-characters
  return true;
}

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quoteMarks)
{
  for (std::size_t i = 0; i < s.size();)
  {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F)
    {
      if (quoteMarks && (c == '"' || c == '\\'))
        out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len;
    int cp = decodeUtf8(s.substr(i), len);
    if (cp < 0)
    {
      // Only this byte is escaped, since len is 1 here; decoding starts afresh at the next one.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    else if (isPrintable(cp))
    {
      out.append(s.substr(i, len));
    }
    else
    {
      switch (cp)
      {
      case '\a':
        out += "\\a";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (const char letter = shortEscapeLetter(cp); letter != '\0')
        {
          out += '\\';
          out += letter;
        }
        else if (cp < 0x20 || cp == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
        else if (cp < 0x10000)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
        else
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
      }
    }
    i += len;
  }
}

} // namespace

std::string quote(std::string_view s)
{
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

} // namespace hub::common
