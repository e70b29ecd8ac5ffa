#pragma once
// The hub's escaping of JSON string content, shared by the writer
// (json_writer.hpp) and the compaction of relayed payloads (json_scan.hpp), so
// that every string the hub sends follows one rule:
//  - < > & as \u003c \u003e \u0026, so that a text pasted into HTML cannot
//    open a tag or an entity;
//  - U+2028 and U+2029 as \u2028 \u2029, which older JavaScript reads as line
//    ends;
//  - every byte that is not part of valid UTF-8 as \ufffd, so that a text
//    frame carrying the string is valid UTF-8;
//  - " \ and the control characters as JSON requires (\n and its kin where
//    JSON has a short form, \u00XX otherwise).
// Everything else, non-ASCII characters included, is copied as it stands.
//
// Inline on purpose, and forced where the compiler would rather not: the
// compaction runs on every relayed message, and a payload in a script outside
// ASCII would otherwise pay a call for every character it holds.

#include "common/quote.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace hub::common {

/// Which bytes of string content are written other than as they stand: a
/// table, so that the scan over a long run costs one load a byte.
inline constexpr auto jsonEscapeTable = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

/// Whether byte `c` of string content is written other than as it stands.
constexpr bool jsonEscapes(unsigned char c) noexcept
{
  return jsonEscapeTable[c];
}

/// The length of the run at the start of `s` that is copied as it stands.
inline std::size_t jsonPlainRun(std::string_view s) noexcept
{
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end && !jsonEscapes(static_cast<unsigned char>(*p)))
    ++p;
  return static_cast<std::size_t>(p - s.data());
}

/// Appends the hub's form of the character `s` starts with, whose first byte
/// is one that jsonEscapes picks, and returns how many bytes of `s` it took:
/// one for an ASCII byte or an invalid one, the sequence's length otherwise.
[[gnu::always_inline]] inline std::size_t appendJsonEscape(std::string& out, std::string_view s)
{
  const auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0x80)
  {
    std::size_t len;
    const int cp = decodeUtf8(s, len);
    if (cp < 0)
      out += "\\ufffd";
    else if (cp == 0x2028)
      out += "\\u2028";
    else if (cp == 0x2029)
      out += "\\u2029";
    else
      out.append(s.data(), len);
    return len;
  }
  switch (c)
  {
  case '<':
    out += "\\u003c";
    break;
  case '>':
    out += "\\u003e";
    break;
  case '&':
    out += "\\u0026";
    break;
  case '"':
    out += "\\\"";
    break;
  case '\\':
    out += "\\\\";
    break;
  default:
    if (const char letter = shortEscapeLetter(c); letter != '\0')
    {
      const char escaped[] = {'\\', letter};
      out.append(escaped, sizeof escaped);
    }
    else
    {
      constexpr char digits[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
  return 1;
}

} // namespace hub::common
