/*
 * Pins down the JSON form of the signaling messages in both directions. Inbound text goes through
 * decodeInbound and the resulting record is compared field by field, while outbound records go
 * through marshal and must equal a literal exactly, key order and escaping included. A data
 * payload stays compact JSON text on the way in and is written unquoted on the way out.
 * formatSince is checked against fixed instants and then against the C library's formatting, and
 * the tests share no state.
 */
#include "signaling/message.hpp"

#include "common/json_scan.hpp"
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hub::signaling {
namespace {

// A failed decode is recorded without ending the test, and the empty record returned in its place
// keeps the caller's field checks from dereferencing a missing result.
Inbound decodeOk(std::string_view text)
{
  auto r = decodeInbound(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Inbound{};
}

TEST(DecodeInbound, RejectsWhatIsNotOneObject)
{
  const std::vector<std::string> invalid = {
      "",
      "   ",
      "[]",
      R"("register")",
      "42",
      "true",
      R"({"type":"list"}{"type":"list"})",
      R"({"type":"list"} x)",
      R"({"type":"list",})",
      R"({"type":"list"} // c)",
      R"({'type':'list'})",
      R"({"type":"list")",
      R"({"type" "list"})",
      "{\"type\":\"li\nst\"}", // raw control character in a string
      R"({"type":"\x"})",      // unknown escape
      R"({"type":"\u12"})",    // short \u
      R"({"x":01})",           // leading zero
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":-})",
      R"({"x":1e})",
      R"({"x":tru})",
      R"({"x":NaN})",
      R"({"x":[1,]})",
      "nul",
      "null x",
  };
  for (const auto& text : invalid)
  {
    auto r = decodeInbound(text);
    // This has to be an ASSERT, because error() on the next line may only be read when there is no
    // value.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), "invalid json");
  }
}

TEST(DecodeInbound, WrongTypeForAKnownKeyFailsTheWholeMessage)
{
  // The last entry shows that key folding comes before the type check: "TYPE" matches the type
  // field, so its number is refused.
  for (const char* text : {
           R"({"type":"register","id":7})",
           R"({"type":"group","targets":"a"})",
           R"({"type":"group","targets":{"a":1}})",
           R"({"type":"group","targets":["a",1]})",
           R"({"type":"register","name":true})",
           R"({"type":["register"]})",
           R"({"TYPE":1})",
       })
    EXPECT_FALSE(decodeInbound(text).has_value()) << text;
}

TEST(DecodeInbound, TopLevelNullIsAnEmptyRecord)
{
  auto m = decodeOk(" null ");
  EXPECT_EQ(m.Type, "");
  EXPECT_EQ(m.Data, "");
  EXPECT_TRUE(m.Targets.empty());
}

TEST(DecodeInbound, KeysMatchWithoutRegardToCaseAndLastWins)
{
  // Escaped keys are unescaped before matching; the Kelvin sign folds to k
  // and the long s to s, as Unicode simple case folding has it.
  auto m = decodeOk(R"({"TYPE":"list","Type":"register","\u0069D":"a","publicKey":"k1","PUBLICKEY":"k2",)"
                    "\"sIGNATURE\":\"s\",\"platform\":null,\"ROLE\":\"r\",\"x\":{\"deep\":[1,2,{}]},"
                    "\"\xE2\x84\xAA\":1,\"wallet\":\"w\",\"\xC5\xBFIGNATURE\":\"s2\"}");
  // "TYPE" set "list" first and the later "Type" replaced it. The number under the lone Kelvin
  // sign and the nested value under "x" match no field, so their types do not matter.
  EXPECT_EQ(m.Type, "register");
  EXPECT_EQ(m.ID, "a");
  EXPECT_EQ(m.PublicKey, "k2");
  // The key spelled with a long s folds to "signature" and comes last, so "s2" replaces "s".
  EXPECT_EQ(m.Signature, "s2");
  EXPECT_EQ(m.Platform, "");
  EXPECT_EQ(m.Role, "r");
  EXPECT_EQ(m.Wallet, "w");

  // The literal is split after \xAA because a hex escape takes every hex digit that follows, and
  // the "e" of "ey" would become part of it.
  auto ends = decodeOk("{\"public\xE2\x84\xAA"
                       "ey\":\"k3\",\"TYPE\":\"x\",\"name\":\"n\",\"name\":null}");
  EXPECT_EQ(ends.PublicKey, "k3");
  EXPECT_EQ(ends.Type, "x");
  EXPECT_EQ(ends.Name, "") << "a later null empties the field";

  // Type values themselves are not folded.
  EXPECT_EQ(decodeOk(R"({"type":"List"})").Type, "List");
}

TEST(DecodeInbound, Targets)
{
  // Order and duplicates are kept, and a null element becomes an empty string, whereas a null for
  // the whole list empties it.
  EXPECT_EQ(decodeOk(R"({"targets":["a","b","a"]})").Targets, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(decodeOk(R"({"targets":["a",null]})").Targets, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(decodeOk(R"({"targets":["a"],"Targets":null})").Targets.empty());
  EXPECT_TRUE(decodeOk(R"({"targets":[ ]})").Targets.empty());
}

TEST(DecodeInbound, StringsDecodeLikeTheReferenceDecoder)
{
  struct Case
  {
    std::string json;
    std::string decoded;
  };
  // A surrogate pair joins into one code point: d83d gives 0x3D * 0x400 = 0xF400, de00 adds 0x200,
  // and with 0x10000 that is U+1F600, four bytes in UTF-8. An unpaired half becomes one U+FFFD.
  // Malformed raw bytes are replaced one by one, so the two-byte fragment yields two replacements
  // and the encoded surrogate three. The NUL case passes a length because a plain C string would
  // end before it.
  const std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"}, // lone high surrogate
      {R"("\ude00\u0041")", "\xEF\xBF\xBD"
                            "A"}, // lone low surrogate
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},                             // invalid byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // encoded surrogate
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeOk(R"({"name":)" + c.json + "}").Name, c.decoded) << c.json;
}

TEST(DecodeInbound, DataKeepsTheValueInCompactForm)
{
  struct Case
  {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {" { \"sdp\" : \"v=0\\r\\n\" , \"n\" : [ 1 , 2 ] } ", R"({"sdp":"v=0\r\n","n":[1,2]})"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"[1.0, -0.5e+10, 1E3]", "[1.0,-0.5e+10,1E3]"},
      {R"("\u00e9\/\"")", R"("\u00e9\/\"")"}, // escapes stay as written
      {R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\"a\xFF\"", R"("a\ufffd")"},
      {R"({"<":{"&":[]}})", R"({"\u003c":{"\u0026":[]}})"},
      {"true", "true"},
  };
  for (const auto& c : cases)
  {
    auto m = decodeOk(R"({"type":"signal","data":)" + c.in + "}");
    EXPECT_EQ(m.Data, c.out) << c.in;
    EXPECT_EQ(common::compactJson(c.out), c.out) << "compacting twice changes nothing";
  }
  // A repeated key replaces the earlier payload whole, without merging. An absent key leaves Data
  // empty, which differs from an explicit null, kept as the text "null".
  EXPECT_EQ(decodeOk(R"({"data":[1],"DATA":{"b":2}})").Data, R"({"b":2})");
  EXPECT_EQ(decodeOk(R"({"type":"data"})").Data, "");
}

TEST(DecodeInbound, NestingIsLimited)
{
  // The result is `levels` arrays inside one object, so its depth is levels + 1: maxJsonDepth - 1
  // arrays just reach the limit and one more exceeds it.
  auto nested = [](int levels) {
    return R"({"data":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // The message's own object is the first level.
  EXPECT_TRUE(decodeInbound(nested(common::maxJsonDepth - 1)).has_value());
  EXPECT_FALSE(decodeInbound(nested(common::maxJsonDepth)).has_value());
  // Input this deep must be answered with false, not by running out of stack.
  EXPECT_FALSE(common::validJson(std::string(200000, '[')));
}

TEST(Marshal, OutboundRecordsAreExact)
{
  EXPECT_EQ(marshal(Challenge{"3yZe7d"}), R"({"type":"challenge","nonce":"3yZe7d"})");
  EXPECT_EQ(marshal(Registered{"a<b"}), R"({"type":"registered","id":"a\u003cb"})");
  EXPECT_EQ(marshal(Devices{}), R"({"type":"devices","devices":[]})");
  // An empty name or role is still written, but an empty platform, version, wallet or since is
  // left out with its key.
  EXPECT_EQ(marshal(Devices{{DeviceInfo{"d1", "", "", "", "", "", "2026-03-01T09:30:00Z"},
                             DeviceInfo{"d2", "n", "r", "linux", "1.2", "W", ""}}}),
            R"({"type":"devices","devices":[)"
            R"({"id":"d1","name":"","role":"","since":"2026-03-01T09:30:00Z"},)"
            R"({"id":"d2","name":"n","role":"r","platform":"linux","version":"1.2","wallet":"W"}]})");
  EXPECT_EQ(marshal(ErrorMsg{"peer-offline", "x\xFF"}), R"({"type":"peer-offline","message":"x\ufffd"})");
  // Empty data is written as null, since nothing after the colon would not be valid JSON.
  EXPECT_EQ(marshal(Relayed{"data", "me", ""}), R"({"type":"data","from":"me","data":null})");
  EXPECT_EQ(marshal(Relayed{"signal", "me", R"({"a":1})"}),
            R"({"type":"signal","from":"me","data":{"a":1}})");
  EXPECT_EQ(marshal(PeersMsg{}), R"({"type":"peers","peers":[]})");
  EXPECT_EQ(marshal(ICEMsg{{ice::Server{{"stun:s:3478"}, "", ""}}}),
            R"({"type":"ice","iceServers":[{"urls":["stun:s:3478"]}]})");
  // The empty sixth field leaves no key in the output, and lastSeen is written as a number, not as
  // a date string.
  mesh::Peer self{"d1", "n", "r", "pk", "100.100.0.1", "", 1700000000};
  EXPECT_EQ(marshal(Enrolled{self, "100.100.0.0/16", {self}}),
            R"({"type":"enrolled","self":{"id":"d1","name":"n","role":"r","publicKey":"pk",)"
            R"("meshIP":"100.100.0.1","lastSeen":1700000000},"cidr":"100.100.0.0/16","peers":[)"
            R"({"id":"d1","name":"n","role":"r","publicKey":"pk","meshIP":"100.100.0.1",)"
            R"("lastSeen":1700000000}]})");
}

TEST(Marshal, SinceIsUtcWholeSeconds)
{
  using namespace std::chrono;
  struct Case
  {
    system_clock::time_point t;
    const char* want;
  };
  // The cases cover a dropped fraction (59.999 s stays 59), a leap day, and 2100, which has none.
  // The 1677 and 2262 dates are the first and last midnights that fit a signed 64-bit nanosecond
  // count.
  const Case cases[] = {
      {sys_days{2026y / 3 / 1} + 9h + 30min + 59s + 999ms, "2026-03-01T09:30:59Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {sys_days{2100y / 3 / 1}, "2100-03-01T00:00:00Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      // Before 1970 a fraction still drops toward the earlier second.
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},
      // The ends of what a nanosecond count reaches.
      {sys_days{1677y / 9 / 22}, "1677-09-22T00:00:00Z"},
      {sys_days{2262y / 4 / 11}, "2262-04-11T00:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatSince(c.t), c.want);
  // Every day from 1800 to 2200, at a time that changes with the day, as
  // the C library writes it.
  for (auto d = sys_days{1800y / 1 / 1}; d < sys_days{2201y / 1 / 1}; d += days{1})
  {
    // Day counts before 1970 are negative and so is their remainder, hence the second addition and
    // modulo: day -1 gives -7919, then 78481, which is 21:48:01. 7919 shares no factor with 86400
    // and the loop runs over more than 86400 days, so each second of the day occurs at least once.
    const auto t = d + seconds(((d.time_since_epoch().count() * 7919) % 86400 + 86400) % 86400);
    ASSERT_EQ(formatSince(t), common::formatUtc(t, "%Y-%m-%dT%H:%M:%SZ")) << d.time_since_epoch().count();
  }
}

} // namespace
} // namespace hub::signaling
