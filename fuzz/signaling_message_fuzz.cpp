// Signaling messages as they arrive from clients: the decoder must never
// crash, must accept exactly the JSON an independent parser accepts, and the
// compact payload it keeps must be stable, valid UTF-8 JSON with the same
// value as what the client sent.
#include "common/json_scan.hpp"
#include "signaling/message.hpp"
#include "check.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using hub::common::compactJson;
using hub::common::maxJsonDepth;
using hub::common::validJson;
using hub::signaling::decodeInbound;

// The reference reading, or nullopt when it refuses the text. `refusalCounts`
// is false when it refused for a reason where it is stricter than RFC 8259
// (escaped lone surrogates) or gives up on a valid number (huge exponents).
std::optional<boost::json::value> reference(std::string_view text, bool allowInvalidUtf8, bool& refusalCounts)
{
  boost::json::parse_options opt;
  opt.max_depth = static_cast<std::size_t>(maxJsonDepth);
  opt.allow_invalid_utf8 = allowInvalidUtf8;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  refusalCounts = ec != boost::json::error::exponent_overflow;
  if (ec)
    return std::nullopt;
  return v;
}

// Value equality, except that a NaN equals a NaN: the reference reads a
// number like 0E99999 as one.
bool same(const boost::json::value& a, const boost::json::value& b)
{
  if (a.is_double() && b.is_double())
    return a.get_double() == b.get_double() || (std::isnan(a.get_double()) && std::isnan(b.get_double()));
  if (a.kind() != b.kind())
    return false;
  if (a.is_array())
  {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i]))
        return false;
    return true;
  }
  if (a.is_object())
  {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size())
      return false;
    for (const auto& kv : x)
    {
      auto it = y.find(kv.key());
      if (it == y.end() || !same(kv.value(), it->value()))
        return false;
    }
    return true;
  }
  return a == b;
}

// An escaped UTF-16 surrogate (\uD800 to \uDFFF) somewhere in the text.
bool hasSurrogateEscape(std::string_view s)
{
  for (std::size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos)
      return true;
  return false;
}

} // namespace

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string_view in = hub::fuzz::inputText(data, size);
  const bool comparable = !hasSurrogateEscape(in);

  const bool valid = validJson(in);
  bool counts = true;
  auto ref = reference(in, true, counts);
  if (comparable && counts)
    check(valid == ref.has_value());

  auto compact = compactJson(in);
  check(compact.has_value() == valid);
  if (compact)
  {
    check(compactJson(*compact) == compact);
    bool compactCounts = true;
    auto refCompact = reference(*compact, false, compactCounts);
    if (comparable && compactCounts)
      check(refCompact.has_value()); // valid UTF-8 now, whatever came in
    bool strictCounts = true;
    auto strict = reference(in, false, strictCounts);
    if (strict && refCompact)
      check(same(*strict, *refCompact));
  }

  auto m = decodeInbound(in);
  if (m)
  {
    check(valid);
    if (!m->Data.empty())
      check(compactJson(m->Data) == m->Data);
  }
  return 0;
}
