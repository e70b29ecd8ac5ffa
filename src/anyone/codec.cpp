#include "anyone/codec.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace hub::anyone {

namespace {

using common::Error;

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

// Applies each member of the reply's top-level object that names one of
// `fields`, in document order, up to the first failure; null is an object
// with no members, any other kind of value is refused. Malformed JSON
// anywhere in the first value is reported before a wrong type; what follows
// the first value is not looked at.
template <class T, std::size_t N>
common::Status readReply(std::string_view body, T& out, const common::JsonField<T> (&fields)[N])
{
  std::string key;
  switch (common::readJsonObject(body, out, fields, common::JsonRest::ignored, &key))
  {
  case common::JsonOutcome::malformed:
    return Error::wrap("decode", "malformed JSON");
  case common::JsonOutcome::notAnObject:
    return Error::wrap("decode", "reply is not an object");
  case common::JsonOutcome::wrongType:
    return Error::wrap("decode", Error::wrap(key, "not a string"));
  default:
    return {};
  }
}

using common::jsonRaw;
using common::jsonString;

constexpr common::JsonField<TotalsReply> totalsFields[] = {
    {"all", jsonString<&TotalsReply::All>},
    {"online", jsonString<&TotalsReply::Online>},
};

// running and consensus_weight come as whatever JSON the API chose; they are
// read later by coerceBool and coerceScalar.
constexpr common::JsonField<RelayReply> relayFields[] = {
    {"fingerprint", jsonString<&RelayReply::Fingerprint>},
    {"running", jsonRaw<&RelayReply::Running>},
    {"consensus_weight", jsonRaw<&RelayReply::ConsensusWeight>},
};

constexpr common::JsonField<RewardReply> rewardFields[] = {
    {"date", jsonString<&RewardReply::Date>},
    {"tokensymbol", jsonString<&RewardReply::TokenSymbol>},
    {"amount", jsonRaw<&RewardReply::Amount>},
};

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
  return readReply(body, out, totalsFields);
}

common::Status fromJSON(std::string_view body, RelayReply& out)
{
  return readReply(body, out, relayFields);
}

common::Status fromJSON(std::string_view body, RewardReply& out)
{
  return readReply(body, out, rewardFields);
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
