#pragma once
// The one JSON writer behind every reply and message the hub sends.
//
// Compact output, keys in the order they are written, and the hub's string
// escaping (json_escape.hpp): < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 written as \ufffd.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub::common {

/// Appends `s` as a JSON string literal (quotes included) to `out`.
void appendJsonString(std::string& out, std::string_view s);

class JsonWriter
{
public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();

  /// The next member's key; follow it with exactly one value.
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view v);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& uinteger(std::uint64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  /// A value that is already JSON text in the hub's form, copied as is.
  JsonWriter& raw(std::string_view json);

  /// Member shorthands.
  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }
  /// Writes the member only when `v` is not empty (Go's omitempty).
  JsonWriter& memberOmitEmpty(std::string_view k, std::string_view v)
  {
    return v.empty() ? *this : member(k, v);
  }

  const std::string& str() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

private:
  void separate();

  std::string out_;
  void open();
  void close();
  // Whether each open container already has an element, one bit per level
  // with the innermost lowest: a plain word, so that nesting never costs an
  // allocation on the relay path. Levels beyond 64 spill into deeper_.
  std::uint64_t hasElement_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deeper_;
  bool afterKey_ = false;
};

} // namespace hub::common
