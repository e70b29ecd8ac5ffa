#pragma once
// Reading JSON into plain records: each record names its fields in a table
// (a key and how its value is read), and one JsonReader walks the text once
// with the JsonScanner, matching keys by the hub's one rule (json_key.hpp),
// ignoring keys that have no field and keeping a value's text where it must
// pass on as it was written. No tree is built.
//
// The hub reads every JSON body this way, so every reader agrees on what is
// JSON (strict RFC 8259, at most maxJsonDepth levels), on keys in any letter
// case, and on null: a field given null keeps what it held.

#include "common/json_key.hpp"
#include "common/json_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hub::common {

class JsonReader;

/// One member of an object: `name` is the field's name in lower-case ASCII,
/// matched by foldKey against each key, and `read` reads the member's value
/// into the record with the reader's value functions.
template <class T> struct JsonField
{
  std::string_view name;
  bool (*read)(JsonReader&, T&);
};

/// Reads one JSON text. Every value function starts where a value may begin
/// (white space first is skipped), consumes that one value and returns false
/// when it is malformed or of the wrong type. After a false from any of them
/// the reading is over; failure() says which it was.
///
/// A wrong type does not end the walk at once: the object holding the
/// offending member skips its value and reads on without binding anything
/// more, so that malformed JSON later in the text still wins (it is reported
/// before any type), and the members before the offending one stay bound.
class JsonReader
{
public:
  enum class Failure
  {
    none,
    malformed, // not JSON, or nested deeper than maxJsonDepth
    wrongType,
  };

  explicit JsonReader(std::string_view text) noexcept : s_(text) {}

  /// Whether the next value is null (not consumed).
  bool isNull() noexcept;
  /// The first byte of the next value, '\0' at the end.
  char peek() noexcept;

  /// A string, decoded (see JsonScanner::decodeString). null keeps `out`.
  bool string(std::string& out);
  /// An integer (no fraction, no exponent) within std::int64_t. null keeps `out`.
  bool integer(std::int64_t& out);
  /// An integer from INT64_MIN to UINT64_MAX, as the two's complement bits of
  /// 64 (a negative one wraps, as a cast would). null keeps `out`.
  bool integerBits(std::uint64_t& out);
  /// integerBits cast to `Int`, as C++ casts. null keeps `out`.
  template <class Int> bool integerCast(Int& out);
  /// Any value, its text exactly as written (null included).
  bool raw(std::string_view& out);
  /// Any value, checked and passed over.
  bool skip();

  /// An object: each member whose key matches a field of `fields` is read by
  /// it, in document order (so a repeated key's last value is the one left);
  /// the others are skipped. null keeps `out`.
  template <class T, std::size_t N> bool object(T& out, const JsonField<T> (&fields)[N]);

  /// An array: `element(reader)` reads each element in turn. null reads as
  /// no elements.
  template <class F> bool array(F&& element);

  /// Marks the next value as the wrong type (a field reader's own check) and
  /// returns false.
  bool wrongType() noexcept;

  /// Reads one value with `read` and keeps a wrong type inside it to itself:
  /// the value is then passed over, `wrong` set, and the reading goes on as if
  /// nothing had happened. For a value whose fault its record reports later,
  /// in an order of its own. Returns false only for malformed JSON.
  template <class F> bool tentatively(F&& read, bool& wrong);

  /// Only white space is left.
  bool atEnd() noexcept;

  Failure failure() const noexcept { return failure_; }
  /// The key, as written, of the innermost member whose value had the wrong
  /// type; empty for a value outside any object.
  const std::string& failedKey() const noexcept { return failedKey_; }

private:
  bool malformed() noexcept;
  // The start of a container: null (nothing in it), the wrong type, or its
  // opening bracket; `more` says whether elements follow.
  bool open(char opening, char closing, bool& more) noexcept;
  // After '{' or ',': one key and its colon; the key, decoded, in key_ and
  // folded into folded_ (`matchable` false when it cannot match any field).
  bool memberKey(bool& matchable);
  // A member's value read by `read`; a wrong type skips it from its start,
  // so that the object can read on.
  template <class T> bool member(bool (*read)(JsonReader&, T&), T& out);
  // After a value inside a container: ',' (more) or `close`, which ends it.
  bool next(char close, bool& more) noexcept;

  JsonScanner s_;
  int depth_ = 0;
  Failure failure_ = Failure::none;
  std::string key_;
  std::string folded_;
  std::string failedKey_;
};

/// What reading one JSON text as an object found, the first that applies.
enum class JsonOutcome
{
  malformed,   // not JSON (or not only JSON, where nothing may follow)
  notAnObject, // JSON, but another kind of value
  null,        // the literal null: no members, nothing bound
  wrongType,   // a member's value of the wrong type; those before it bound
  read,
};

/// Whether anything may follow the value in the text.
enum class JsonRest
{
  mustBeEmpty, // white space only
  ignored,     // not looked at
};

/// Reads `text` as one object into `out` by `fields`. With `failedKey`, the
/// key of the member whose type was wrong (see JsonReader::failedKey).
template <class T, std::size_t N>
JsonOutcome readJsonObject(std::string_view text, T& out, const JsonField<T> (&fields)[N], JsonRest rest,
                           std::string* failedKey = nullptr);

namespace detail {
template <class> struct MemberOf;
template <class T, class V> struct MemberOf<V T::*>
{
  using Record = T;
  using Value = V;
};
template <auto M> using RecordOf = typename MemberOf<decltype(M)>::Record;
} // namespace detail

/// Field readers for a table, by the member they fill:
/// `{"name", jsonString<&Device::name>}`.
template <auto M> bool jsonString(JsonReader& r, detail::RecordOf<M>& out)
{
  return r.string(out.*M);
}

template <auto M> bool jsonInteger(JsonReader& r, detail::RecordOf<M>& out)
{
  return r.integer(out.*M);
}

/// Any integer JsonReader::integerBits takes, cast to the member's type as
/// C++ casts.
template <auto M> bool jsonIntegerCast(JsonReader& r, detail::RecordOf<M>& out)
{
  return r.integerCast(out.*M);
}

/// The value's text as written, into a std::string member.
template <auto M> bool jsonRaw(JsonReader& r, detail::RecordOf<M>& out)
{
  std::string_view raw;
  if (!r.raw(raw))
    return false;
  (out.*M).assign(raw);
  return true;
}

template <class T, std::size_t N>
JsonOutcome readJsonObject(std::string_view text, T& out, const JsonField<T> (&fields)[N], JsonRest rest,
                           std::string* failedKey)
{
  JsonReader r(text);
  const char first = r.peek();
  const bool object = first == '{';
  if (!(object ? r.object(out, fields) : r.skip()) || (rest == JsonRest::mustBeEmpty && !r.atEnd()))
    return JsonOutcome::malformed;
  if (!object)
    return first == 'n' ? JsonOutcome::null : JsonOutcome::notAnObject;
  if (r.failure() == JsonReader::Failure::wrongType)
  {
    if (failedKey)
      *failedKey = r.failedKey();
    return JsonOutcome::wrongType;
  }
  return JsonOutcome::read;
}

template <class Int> bool JsonReader::integerCast(Int& out)
{
  std::uint64_t bits = 0;
  if (isNull())
    return skip();
  if (!integerBits(bits))
    return false;
  out = static_cast<Int>(bits);
  return true;
}

template <class T> bool JsonReader::member(bool (*read)(JsonReader&, T&), T& out)
{
  const std::size_t start = s_.position();
  const int depth = depth_;
  if (read(*this, out))
    return true;
  if (failure_ != Failure::wrongType)
    return false;
  // Only a scalar's own check can fail here first, so key_ still holds the
  // key of the innermost member: the one to report.
  if (failedKey_.empty())
    failedKey_ = key_;
  s_.rewind(start);
  depth_ = depth;
  return skip();
}

template <class F> bool JsonReader::tentatively(F&& read, bool& wrong)
{
  const std::size_t start = s_.position();
  const int depth = depth_;
  const bool ok = read(*this);
  if (failure_ != Failure::wrongType)
    return ok;
  wrong = true;
  failure_ = Failure::none;
  failedKey_.clear();
  s_.rewind(start);
  depth_ = depth;
  return skip();
}

template <class T, std::size_t N> bool JsonReader::object(T& out, const JsonField<T> (&fields)[N])
{
  bool more = false;
  if (!open('{', '}', more))
    return false;
  while (more)
  {
    bool matchable = false;
    if (!memberKey(matchable))
      return false;
    const JsonField<T>* field = nullptr;
    if (matchable && failure_ == Failure::none)
      for (const auto& f : fields)
        if (f.name == folded_)
        {
          field = &f;
          break;
        }
    if (!(field ? member(field->read, out) : skip()) || !next('}', more))
      return false;
  }
  return true;
}

template <class F> bool JsonReader::array(F&& element)
{
  bool more = false;
  if (!open('[', ']', more))
    return false;
  while (more)
  {
    // Once a type is wrong nothing more is bound, but the rest is checked.
    if (!(failure_ == Failure::none ? element(*this) : skip()) || !next(']', more))
      return false;
  }
  return true;
}

} // namespace hub::common
