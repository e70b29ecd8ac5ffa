#include "anyone/codec.hpp"

#include "common/json_events.hpp"
#include "common/json_key.hpp"
#include "common/json_writer.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace hub::anyone {

namespace {

namespace json = boost::json;
using common::Error;
using error_code = boost::system::error_code;

bool isBlank(char c) noexcept
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view s) noexcept
{
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string_view trimQuotes(std::string_view s) noexcept
{
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return s;
}

// Reading a reply. The parser checks the first JSON value in one pass (split
// into pieces, the same text can make it name a different error), then a
// second pass reports the value's top-level members in document order, so
// duplicate keys apply in that order. A raw value must be kept exactly as
// written, which no parser event carries: so the second pass gives the parser
// a byte at a time until a key ends, and the value after it is measured by a
// parser of its own and then handed over whole. However deep a value nests,
// each byte is parsed at most three times.

json::parse_options readOptions()
{
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  // Replies may nest deeper than the parser's default of 32 in keys we
  // ignore; freeing a parsed value recurses once per level, hence a bound.
  opts.max_depth = 1000;
  return opts;
}

// The length of the first JSON value of `text`, the blanks after it included.
common::Result<std::size_t> valueLength(std::string_view text)
{
  json::stream_parser parser({}, readOptions());
  error_code ec;
  auto used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done())
    parser.finish(ec);
  if (ec)
    return Error::wrap("decode", ec);
  return used;
}

enum class Kind
{
  None,
  Object,
  Null,
  String,
  Other
};

struct Member
{
  std::string key;
  std::string_view raw; // the value as written
  Kind kind = Kind::None;
  std::string text; // a string value, decoded
};

// The parser's events for the first value of a reply: what kind it is and,
// for an object, its members. Nested values are checked and passed over.
class TopLevel : public common::JsonEvents
{
public:
  Kind kind = Kind::None;
  std::vector<Member> members;
  bool keyEnded = false; // a member's key was just read; its value comes next

  bool on_object_begin(error_code&) { return open(Kind::Object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(Kind::Other); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(std::string_view s, std::size_t, error_code&)
  {
    if (atMember())
      key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&)
  {
    if (atMember())
    {
      key_.append(s);
      members.emplace_back().key = std::move(key_);
      key_.clear();
      keyEnded = true;
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, error_code&) { return string(s); }
  bool on_string(std::string_view s, std::size_t, error_code&) { return string(s); }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return value(Kind::Other); }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return value(Kind::Other); }
  bool on_double(double, std::string_view, error_code&) { return value(Kind::Other); }
  bool on_bool(bool, error_code&) { return value(Kind::Other); }
  bool on_null(error_code&) { return value(Kind::Null); }

private:
  // Directly inside the top-level object, where its members' keys and values are.
  bool atMember() const noexcept { return depth_ == 1 && kind == Kind::Object; }

  bool value(Kind k)
  {
    if (depth_ == 0)
      kind = k;
    else if (atMember())
      members.back().kind = k;
    return true;
  }
  bool string(std::string_view s)
  {
    value(Kind::String);
    if (atMember())
      members.back().text.append(s);
    return true;
  }
  bool open(Kind k)
  {
    value(depth_ == 0 ? k : Kind::Other);
    ++depth_;
    return true;
  }
  bool close()
  {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// Parses the first JSON value of `body` into the parser's handler; its
// members' raw values point into `body`.
common::Status parseTopLevel(std::string_view body, json::basic_parser<TopLevel>& parser)
{
  auto length = valueLength(body);
  if (!length)
    return length.error();
  body = body.substr(0, *length);
  auto& top = parser.handler();
  error_code ec;
  std::size_t i = 0;
  while (!ec && i < body.size() && !parser.done())
  {
    // Only an object's keys need placing; any other value goes in one piece.
    std::size_t n = top.kind == Kind::None || top.kind == Kind::Object ? 1 : body.size() - i;
    parser.write_some(true, body.data() + i, n, ec);
    i += n;
    if (ec || !top.keyEnded)
      continue;
    top.keyEnded = false;
    // Between a key and its value JSON allows only blanks and the colon.
    auto start = body.find_first_not_of(" \t\n\r:", i);
    auto value = valueLength(body.substr(std::min(start, body.size())));
    if (!value)
      return value.error();
    top.members.back().raw = trimBlanks(body.substr(start, *value));
    parser.write_some(true, body.data() + i, start + *value - i, ec);
    i = start + *value;
  }
  if (!ec && !parser.done())
    parser.write_some(false, nullptr, 0, ec);
  if (ec)
    return Error::wrap("decode", ec);
  return {};
}

// A key read as a string: a string or null (which leaves it as it was).
common::Status readString(const Member& m, std::string& out)
{
  if (m.kind == Kind::Null)
    return {};
  if (m.kind != Kind::String)
    return Error::wrap("decode", Error::wrap(m.key, "not a string"));
  out = m.text;
  return {};
}

// How a reply's field is read: as a string (or null, which leaves it as it
// was), or as the raw JSON text of whatever value it holds.
enum class Read
{
  String,
  Raw
};

struct Field
{
  std::string_view name; // lower case, for common::keyIs
  Read read;
  std::string* out;
};

// Applies each member of the reply's top-level object that names one of
// `fields`, in document order, up to the first failure; null is an object
// with no members, any other kind of value is refused.
common::Status readFields(std::string_view body, std::initializer_list<Field> fields)
{
  json::basic_parser<TopLevel> parser(readOptions());
  auto parsed = parseTopLevel(body, parser);
  if (!parsed)
    return parsed;
  const auto& top = parser.handler();
  if (top.kind == Kind::Null)
    return {};
  if (top.kind != Kind::Object)
    return Error::wrap("decode", "reply is not an object");
  for (const auto& m : top.members)
  {
    for (const auto& f : fields)
    {
      if (!common::keyIs(m.key, f.name))
        continue;
      if (f.read == Read::Raw)
        *f.out = std::string(m.raw);
      else if (auto st = readString(m, *f.out); !st)
        return st;
      break;
    }
  }
  return {};
}

// A decimal floating-point literal: sign, digits with an optional fraction
// (either side of the point may be empty, not both), optional exponent.
bool isDecimal(std::string_view s) noexcept
{
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
    ++i, ++digits;
  if (i < s.size() && s[i] == '.')
  {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      ++i, ++digits;
  }
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
  {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      ++i, ++expDigits;
    if (expDigits == 0)
      return false;
  }
  return i == s.size();
}

} // namespace

std::string toJSON(const Status& s)
{
  common::JsonWriter w;
  w.beginObject();
  w.member("configured", s.Configured);
  w.memberOmitEmpty("fingerprint", s.Fingerprint);
  w.memberOmitEmpty("wallet", s.Wallet);
  if (s.Running)
    w.member("running", *s.Running);
  w.memberOmitEmpty("consensusWeight", s.ConsensusWeight);
  if (s.LatestReward)
  {
    w.key("latestReward").beginObject();
    w.memberOmitEmpty("date", s.LatestReward->Date);
    w.memberOmitEmpty("amount", s.LatestReward->Amount);
    w.memberOmitEmpty("tokenSymbol", s.LatestReward->TokenSymbol);
    w.endObject();
  }
  if (s.Network)
  {
    w.key("network").beginObject();
    w.memberOmitEmpty("online", s.Network->Online);
    w.memberOmitEmpty("all", s.Network->All);
    w.endObject();
  }
  w.memberOmitEmpty("apiBase", s.APIBase);
  w.memberOmitEmpty("fetchedAt", s.FetchedAt);
  w.memberOmitEmpty("error", s.Error);
  w.endObject();
  return w.take();
}

common::Status fromJSON(std::string_view body, TotalsReply& out)
{
  return readFields(body, {{"all", Read::String, &out.All}, {"online", Read::String, &out.Online}});
}

common::Status fromJSON(std::string_view body, RelayReply& out)
{
  return readFields(body, {{"fingerprint", Read::String, &out.Fingerprint},
                           {"running", Read::Raw, &out.Running},
                           {"consensus_weight", Read::Raw, &out.ConsensusWeight}});
}

common::Status fromJSON(std::string_view body, RewardReply& out)
{
  return readFields(body, {{"date", Read::String, &out.Date},
                           {"tokensymbol", Read::String, &out.TokenSymbol},
                           {"amount", Read::Raw, &out.Amount}});
}

std::optional<bool> coerceBool(std::string_view raw)
{
  auto s = trimBlanks(raw);
  if (s.empty() || s == "null")
    return std::nullopt;
  auto text = trimQuotes(s);
  std::string lower(text);
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "yes" || lower == "true" || lower == "online" || lower == "running")
    return true;
  if (lower == "0" || lower == "no" || lower == "false" || lower == "offline")
    return false;
  if (!isDecimal(text))
    return std::nullopt;
  // The hub never changes the C locale, so strtod reads '.' as the point.
  std::string digits(text);
  errno = 0;
  double v = std::strtod(digits.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v))
    return std::nullopt;
  return v != 0;
}

std::string coerceScalar(std::string_view raw)
{
  auto s = trimBlanks(raw);
  if (s.empty() || s == "null")
    return {};
  return std::string(trimQuotes(s));
}

} // namespace hub::anyone
