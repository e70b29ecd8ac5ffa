// The Anyone REST API reply readers on arbitrary bytes. Each must decode or
// fail without crashing; a raw value it keeps must itself be one valid JSON
// value, and the coercions must take any text. The record written from what
// was read must be valid JSON.
#include "anyone/codec.hpp"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using namespace hub::anyone;
  std::string_view body(reinterpret_cast<const char*>(data), size);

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
