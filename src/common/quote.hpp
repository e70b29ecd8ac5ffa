#pragma once
// The quoted form of a text, as the log and error texts show client and
// operator input: double quotes, with escapes for what is not printable.

#include <string>
#include <string_view>

namespace hub::common {

/// `s` in double quotes: backslash before " and \, the usual escapes for
/// \a \b \f \n \r \t \v, \xNN for bytes that are not UTF-8, and \uNNNN or
/// \UNNNNNNNN for characters that are not printable. Printable characters,
/// non-ASCII ones included, stay as they are.
std::string quote(std::string_view s);

/// Like quote() but without the surrounding quotes and leaving " as is; for
/// client-supplied texts the log prints bare (so a client can't forge lines).
std::string escapeControls(std::string_view s);

/// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
/// sets `len` to its length; an invalid or truncated sequence (overlong forms
/// and surrogates included) yields -1 with `len` = 1.
int decodeUtf8(std::string_view s, std::size_t& len) noexcept;

/// The letter of the short escape JSON and Go share for a control character
/// (\b \f \n \r \t), or '\0' for any other character.
constexpr char shortEscapeLetter(int c) noexcept
{
  switch (c)
  {
  case '\b':
    return 'b';
  case '\f':
    return 'f';
  case '\n':
    return 'n';
  case '\r':
    return 'r';
  case '\t':
    return 't';
  default:
    return '\0';
  }
}

/// Whether the code point counts as printable (letters, marks, numbers,
/// punctuation, symbols and the ASCII space).
bool isPrintable(int cp) noexcept;

} // namespace hub::common
