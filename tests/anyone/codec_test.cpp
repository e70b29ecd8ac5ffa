/*
 * Checks the reading of loosely typed JSON replies and the writing of the status JSON. fromJSON
 * decodes string fields but keeps some values as raw JSON text, and coerceBool and coerceScalar
 * turn such raw text into a usable value. toJSON then writes a Status with a fixed key order and
 * leaves out what is not set. The tests are tables or literal comparisons and share no state.
 */
#include "anyone/codec.hpp"

#include <gtest/gtest.h>

namespace hub::anyone {
namespace {

TEST(CoerceBool, Table)
{
  // Three outcomes: true, false, or nothing when the text says neither. Numbers count by being
  // nonzero, so "-1e2" and "1e-300" are true and "-0.0" is false. Forms that JSON itself forbids,
  // such as ".5" and "5.", are taken, but "1e400" is too large for a double and gives nothing.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true", true},
      {"1", true},
      {"2.5", true},
      {R"("true")", true},
      {R"("Running")", true},
      {R"("ONLINE")", true},
      {R"("1")", true},
      {R"("yes")", true},
      {" true ", true},
      {"-1e2", true},
      {".5", true},
      {"5.", true},
      {"1e-300", true},
      {"false", false},
      {"0", false},
      {R"("offline")", false},
      {R"("0")", false},
      {R"("no")", false},
      {"-0.0", false},
      {"0e9", false},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {R"("")", std::nullopt},
      {R"("idle")", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"[1]", std::nullopt},
      {"1e400", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"0x1", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [raw, expected] : cases)
    EXPECT_EQ(coerceBool(raw), expected) << raw;
}

TEST(CoerceScalar, Table)
{
  // Only outer quotes and blanks are removed. Escapes stay as written, numbers keep their spelling
  // ("1.50e3"), and null becomes an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"12345", "12345"},
      {R"("12345")", "12345"},
      {"null", ""},
      {"", ""},
      {" \t", ""},
      {R"("")", ""},
      {"1.50e3", "1.50e3"},
      {R"("a\"b\u00e9")", R"(a\"b\u00e9)"},
      {R"({"x": [1, 2]})", R"({"x": [1, 2]})"},
      {" 7 ", "7"},
      {R"(""quoted"")", "quoted"},
  };
  for (const auto& [raw, expected] : cases)
    EXPECT_EQ(coerceScalar(raw), expected) << raw;
}

TEST(ReadReplies, StringKeysAndRawValues)
{
  TotalsReply totals;
  ASSERT_TRUE(fromJSON(R"({"ALL":"9","Online":"5\u0021","other":{"x":[1]}} trailing [)", totals));
  EXPECT_EQ(totals.All, "9");
  EXPECT_EQ(totals.Online, "5!");

  // Duplicates apply in document order; null leaves a string as it was.
  totals = {};
  ASSERT_TRUE(fromJSON(R"({"all":"1","ALL":"2","all":null})", totals));
  EXPECT_EQ(totals.All, "2");

  RelayReply relay;
  // running and consensus_weight stay raw, so the quotes around Running and the trailing zero of
  // 1.50 survive.
  ASSERT_TRUE(
      fromJSON(R"( {"fingerprint":"F","running" : "Running" ,"consensus_weight":1.50, "x":"}"} )", relay));
  EXPECT_EQ(relay.Fingerprint, "F");
  EXPECT_EQ(relay.Running, R"("Running")");
  EXPECT_EQ(relay.ConsensusWeight, "1.50");
  relay = {};
  // The brackets inside the string must not end the object early. A null is kept as the text
  // "null" in a raw field, whereas a string field ignores it.
  ASSERT_TRUE(fromJSON(R"({"running":{"a": "}]"},"consensus_weight":null})", relay));
  EXPECT_EQ(relay.Running, R"({"a": "}]"})");
  EXPECT_EQ(relay.ConsensusWeight, "null");

  relay = {};
  std::string deep = std::string(100, '[') + std::string(100, ']');
  ASSERT_TRUE(fromJSON(R"({"consensus_weight":)" + deep + "}", relay));
  EXPECT_EQ(relay.ConsensusWeight, deep);

  RewardReply reward;
  ASSERT_TRUE(fromJSON("null", reward));
  EXPECT_TRUE(reward.Date.empty() && reward.Amount.empty());

  const char* refused[] = {
      R"({"all":5})",
      R"({"online":true})",
      R"({"all":["9"]})",
      R"({"fingerprint":1})",
      "[]",
      R"("x")",
      "",
      "{",
      R"({"all":"9")",
  };
  for (const char* body : refused)
  {
    TotalsReply t;
    RelayReply r;
    // Passes when at least one of the two types refuses the body. {"all":5} is wrong only for
    // TotalsReply, as RelayReply has no such key, and {"fingerprint":1} the other way round.
    EXPECT_FALSE(fromJSON(body, t) && fromJSON(body, r)) << body;
  }
  EXPECT_FALSE(fromJSON(R"({"tokenSymbol":0})", reward));

  // Keys fold as Unicode simple case folding has it: KELVIN SIGN is a k, LONG
  // S an s; other letters outside ASCII match nothing.
  reward = {};
  ASSERT_TRUE(fromJSON(R"({"to\u212aen\u017fymbol":"K","d\u00e1te":"x"})", reward));
  EXPECT_EQ(reward.TokenSymbol, "K");
  EXPECT_EQ(reward.Date, "");
}

TEST(StatusJSON, OrderAndOmission)
{
  Status off;
  EXPECT_EQ(toJSON(off), R"({"configured":false})");

  Status full;
  full.Configured = true;
  full.Fingerprint = "F";
  full.Wallet = "W";
  // A running that is set to false is still written, unlike one that was never set.
  full.Running = false;
  full.ConsensusWeight = "12";
  full.LatestReward = Reward{"2026-01-02", "3.5", "ANYONE"};
  full.Network = Network{"5", "9"};
  full.APIBase = "http://a";
  full.FetchedAt = "2026-01-02T03:04:05Z";
  full.Error = "relay: <x> & y";
  EXPECT_EQ(toJSON(full),
            R"({"configured":true,"fingerprint":"F","wallet":"W","running":false,"consensusWeight":"12",)"
            R"("latestReward":{"date":"2026-01-02","amount":"3.5","tokenSymbol":"ANYONE"},)"
            R"("network":{"online":"5","all":"9"},"apiBase":"http://a","fetchedAt":"2026-01-02T03:04:05Z",)"
            R"("error":"relay: \u003cx\u003e \u0026 y"})");

  // Empty strings are dropped inside the nested objects too, but a Network that is set stays as
  // {}. The amount "0" is text and not empty, so it is kept.
  Status sparse;
  sparse.Configured = true;
  sparse.Network = Network{};
  sparse.LatestReward = Reward{"", "0", "ANYONE"};
  EXPECT_EQ(toJSON(sparse),
            R"({"configured":true,"latestReward":{"amount":"0","tokenSymbol":"ANYONE"},"network":{}})");
}

} // namespace
} // namespace hub::anyone
