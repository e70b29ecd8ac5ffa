#pragma once
// A strict JSON scanner (RFC 8259: no comments, no trailing commas, nothing
// but white space around the value) that can keep a value's text: it either
// validates a value, decodes a string, or re-writes a value compactly in the
// hub's outbound form while validating it, all in one pass and without
// building a tree.
//
// The compact form drops insignificant white space and, inside strings,
// escapes what the hub's JSON writer escapes (json_escape.hpp): < > & as
// \u003c \u003e \u0026, U+2028 U+2029 as \u2028 \u2029 and every byte that
// is not part of valid UTF-8 as \ufffd. Everything else stays as the sender
// wrote it: escapes keep their spelling and numbers their text, so 1.0 stays
// 1.0 and 12345678901234567890123 is not squeezed through a double. The value
// decodes to the same thing as the original (a decoder reads invalid UTF-8 as
// U+FFFD anyway); only now a text frame carrying it is valid UTF-8.
//
// Hand-written on purpose: Boost.JSON's basic_parser hands strings and
// numbers over already decoded, so the spelling of an escape and the text of
// a number, which a relayed payload must keep, are lost by then.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hub::common {

/// Nesting deeper than this many arrays and objects is refused. The scanner
/// itself would manage more (it keeps its open containers on a stack of its
/// own), but what it accepts is passed on: a relayed payload reaches clients
/// whose parsers recurse, and a thousand levels is where the common ones stop
/// being safe. No message the hub reads or relays needs more than a few.
inline constexpr int maxJsonDepth = 1000;

class JsonScanner
{
public:
  explicit JsonScanner(std::string_view in) noexcept : in_(in) {}

  /// Skips white space (space, tab, line feed, carriage return).
  void skipSpace() noexcept;
  /// The next byte, or '\0' at the end (never a valid token start there).
  char peek() const noexcept { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool atEnd() const noexcept { return pos_ == in_.size(); }
  /// Bytes not yet scanned.
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  /// Consumes `c` if it is next.
  bool consume(char c) noexcept;
  /// Consumes the literal null.
  bool null() noexcept;

  /// Where the scanner is, as an offset into its text; rewind goes back there.
  std::size_t position() const noexcept { return pos_; }
  void rewind(std::size_t pos) noexcept { pos_ = pos; }
  /// The text from offset `start` to the current position.
  std::string_view since(std::size_t start) const noexcept { return in_.substr(start, pos_ - start); }

  /// Scans one value starting at the current position, which sits inside
  /// `depth` open containers. With `out`, appends its compact form there.
  /// False when the text is not valid JSON.
  bool value(int depth, std::string* out);

  /// Scans one string (the current byte must be '"') and writes its decoded
  /// content to `out` (replacing it): escapes resolved, lone surrogates and
  /// bytes that are not valid UTF-8 turned into U+FFFD.
  bool decodeString(std::string& out);

private:
  enum class StringMode
  {
    skip,
    compact,
  };
  bool string(StringMode mode, std::string* out);
  // One value that is no array or object, `c` its first byte.
  bool scalar(char c, StringMode mode, std::string* out);
  bool number(std::string* out) noexcept;
  bool literal(std::string_view word, std::string* out) noexcept;

  std::string_view in_;
  std::size_t pos_ = 0;
};

/// The compact form of a whole JSON text (one value, white space around it
/// allowed), or nullopt when it is not valid JSON.
std::optional<std::string> compactJson(std::string_view text);

/// Whether `text` is one valid JSON value with only white space around it.
bool validJson(std::string_view text);

} // namespace hub::common
