// The Anyone REST API reply readers on arbitrary bytes. Each must decode or
// fail without crashing; a raw value it keeps must itself be one valid JSON
// value, and the coercions must take any text. The record written from what
// was read must be valid JSON.
#include "anyone/codec.hpp"

#include "legacy_readers.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void requireRawJson(const std::string& raw)
{
  if (raw.empty())
    return;
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 100000;
  boost::system::error_code ec;
  (void)boost::json::parse(raw, ec, {}, opts);
  if (ec)
    __builtin_trap();
}

std::string escaped(std::string_view s)
{
  std::string out;
  hub::common::appendJsonString(out, s);
  return out;
}

// Both fail, or both succeed; a type fault or a reply that is no object is
// told in the same words, and what was read before it is the same.
template <class Reply, class Fields> void compare(std::string_view body, Fields fields)
{
  Reply a, b;
  auto sa = hub::anyone::fromJSON(body, a);
  auto sb = hub::legacy::anyone_old::fromJSON(body, b);
  if (sa.has_value() != sb.has_value())
    __builtin_trap();
  const bool semantic =
      sb || sb.error().text().ends_with("not a string") || sb.error().text().ends_with("not an object");
  if (!semantic)
    return;
  if (!sa && sa.error().text() != sb.error().text())
    __builtin_trap();
  if (fields(a) != fields(b))
    __builtin_trap();
}

void differential(std::string_view body)
{
  using namespace hub::anyone;
  if (!hub::legacy::comparable(body, {}, false, 1000))
    return;
  compare<TotalsReply>(body, [](const TotalsReply& r) { return escaped(r.All) + escaped(r.Online); });
  compare<RelayReply>(body, [](const RelayReply& r) {
    return escaped(r.Fingerprint) + "|" + r.Running + "|" + r.ConsensusWeight;
  });
  compare<RewardReply>(
      body, [](const RewardReply& r) { return escaped(r.Date) + escaped(r.TokenSymbol) + "|" + r.Amount; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using namespace hub::anyone;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  differential(body);
  (void)coerceBool(body);
  (void)coerceScalar(body);

  Status s;
  s.Configured = true;
  TotalsReply totals;
  if (fromJSON(body, totals))
    s.Network = Network{totals.Online, totals.All};
  RelayReply relay;
  if (fromJSON(body, relay))
  {
    requireRawJson(relay.Running);
    requireRawJson(relay.ConsensusWeight);
    s.Running = coerceBool(relay.Running);
    s.ConsensusWeight = coerceScalar(relay.ConsensusWeight);
    s.Fingerprint = relay.Fingerprint;
  }
  RewardReply reward;
  if (fromJSON(body, reward))
  {
    requireRawJson(reward.Amount);
    s.LatestReward = Reward{reward.Date, coerceScalar(reward.Amount), reward.TokenSymbol};
  }

  boost::system::error_code ec;
  (void)boost::json::parse(toJSON(s), ec);
  if (ec)
    __builtin_trap();
  return 0;
}
