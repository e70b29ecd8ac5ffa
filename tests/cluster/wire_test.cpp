/*
 * Checks the byte and JSON forms used between cluster nodes: subject tokens, length-prefixed
 * frames, batches, presence and peer records, and store keys. The usual path is to encode a value,
 * decode the bytes and compare the fields, then to give the decoder inputs that break its rules.
 * Decoders report failure in their return value, so has_value() is asserted before the content is
 * read. Targets and batched frames are taken one by one from the front of a view that shrinks with
 * each call.
 */
#include "cluster/wire.hpp"

#include "cluster/nats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::cluster {
namespace {

// In a NATS subject a dot separates levels, and * and > are wildcards. Base58 text contains none
// of these, so it can stand in a subject unchanged and readable.
TEST(WalletToken, OnlyBase58ReachesASubjectAsItIs)
{
  const std::string solana = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T";
  EXPECT_EQ(walletToken(solana), solana);
  EXPECT_EQ(presenceSubject(solana), "hub.p." + solana);

  // Everything that could change routing, or is simply not Base58, is hashed.
  const std::vector<std::string> hostile{
      "",
      "a.b",
      "*",
      ">",
      "hub.p.>",
      "with space",
      "tab\there",
      "0OIl",
      "x\ny",
      std::string(65, '1'),
      std::string("nul\0byte", 8),
      "\xc3\xa9",
  };
  // 0OIl consists of the four characters Base58 leaves out, while the 65 ones are valid characters
  // and fail by length alone. The explicit length 8 keeps the bytes after the NUL in the string.
  for (const auto& w : hostile)
  {
    const std::string t = walletToken(w);
    // One underscore and 32 hex digits make 33. The underscore is not a Base58 character, so a
    // hashed token cannot equal a wallet that passed unchanged.
    ASSERT_EQ(t.size(), 33u) << w;
    EXPECT_EQ(t[0], '_') << w;
    EXPECT_EQ(t.find_first_not_of("_0123456789abcdef"), std::string::npos) << w;
  }
  // Different wallets must not share a token, and one wallet must give the same token each time,
  // or sender and receiver would use different subjects.
  EXPECT_NE(walletToken("a.b"), walletToken("a.c"));
  EXPECT_EQ(walletToken("a.b"), walletToken("a.b"));
}

TEST(RelayFrame, CarriesAnyBytesExactly)
{
  // Fields such as 12:34 and 7: look like length prefixes themselves, so decoding has to go by the
  // announced lengths and not search for a colon. Empty fields, NUL and invalid UTF-8 must survive
  // too.
  const std::vector<std::vector<std::string>> cases{
      {"wallet", "phone", R"({"type":"data","from":"x","data":1})"},
      {"", "", ""},
      {"12:34", "5:ab", "7:"},
      {std::string("w\0x", 3), "id\n", "\xff\xfe"},
  };
  for (const auto& c : cases)
  {
    const std::string bytes = encodeRelay(c[0], c[1], c[2]);
    auto f = decodeRelay(bytes);
    ASSERT_TRUE(f.has_value()) << bytes;
    EXPECT_EQ(f->wallet, c[0]);
    EXPECT_EQ(f->to, c[1]);
    EXPECT_EQ(f->encoded, c[2]);
  }
}

TEST(RelayFrame, RejectsWhatIsNotAFrame)
{
  // R2:a announces two bytes and has one, R1:a ends before the second length, and R1:a1b lacks the
  // colon after it. The length in R99999999999:a exceeds 32 bits and must be refused, not wrapped
  // to a small number.
  for (std::string_view bad : {"", "R", "X1:a1:b", "R1:", "R2:a", "R1:a", "R1:a9:b", "Rx:a1:b", "R:a1:b",
                               "R-1:a1:b", "R99999999999:a", "R1:a1b"})
    EXPECT_FALSE(decodeRelay(bad).has_value()) << bad;
}

TEST(GroupFrame, CarriesEveryTargetInOrderAndTheMessageOnce)
{
  // The repeated phone and the empty entry must both come back: targets are neither merged nor
  // dropped.
  const std::vector<std::string> targets{"phone", "", "1:x", "phone", std::string("n\0l", 3)};
  const std::string message = R"({"type":"data","from":"x","data":"all"})";
  const std::string bytes = encodeGroup("W:1", targets, message);
  // The message is in the frame once, whatever the number of targets.
  EXPECT_EQ(bytes.find(message), bytes.rfind(message));
  auto f = decodeGroup(bytes);
  ASSERT_TRUE(f.has_value()) << bytes;
  EXPECT_EQ(f->wallet, "W:1");
  EXPECT_EQ(f->encoded, message);
  std::vector<std::string> back;
  // nextTarget removes the target it returns from rest. The loop ends on a missing result, not on
  // empty text, so the empty second target does not stop it.
  for (std::string_view rest = f->targets; auto to = nextTarget(rest);)
    back.emplace_back(*to);
  EXPECT_EQ(back, targets);

  // The target list has its own length around those of the targets. In G1:a4:2:x the list is one
  // byte short; in G1:a3:2:x it is complete, but its target announces two bytes and has one. Both
  // are refused by decodeGroup, before anyone walks the list.
  for (std::string_view bad : {"", "G", "R1:a1:b", "G1:a", "G1:a3:2:x", "G1:a4:2:x", "G1:a3:1:", "G1:a2:xy"})
    EXPECT_FALSE(decodeGroup(bad).has_value()) << bad;
}

TEST(Batch, CarriesFramesInOrder)
{
  const std::vector<std::string> frames{encodeRelay("W", "a", "1"), encodeGroup("W", {"a", "b"}, "2"),
                                        encodeRelay("W", "12:", "")};
  std::string batch;
  for (const auto& f : frames)
    appendToBatch(batch, f);
  // The first append to an empty batch puts the tag in front. nextBatched expects the bytes after
  // it, hence substr(1).
  ASSERT_EQ(batch[0], 'B');
  std::vector<std::string> back;
  std::string_view rest = std::string_view(batch).substr(1);
  while (auto f = nextBatched(rest))
    back.emplace_back(*f);
  EXPECT_EQ(back, frames);
  // Five bytes are announced and R1:a is four, so a cut batch yields no frame instead of a short
  // one.
  std::string_view cut = "5:R1:a";
  EXPECT_FALSE(nextBatched(cut).has_value());
}

TEST(Presence, SplitsALargeStateIntoPartsThatFit)
{
  Presence p{"state", "hub-a", "0123456789abcdef", 7, "W", {}};
  for (int i = 0; i < 50; ++i)
    p.devices.push_back({"dev" + std::to_string(i), std::string(100, 'n'), "device", "", "", "W", "", i});
  const std::size_t whole = encodePresence(p).size();
  // The first limit fits exactly; the others force a split. With names of 100 characters, 600
  // bytes hold at most five devices, and with 10 bytes no part may hold more than one.
  for (std::size_t limit : {whole, whole / 3, std::size_t{600}, std::size_t{10}})
  {
    auto parts = encodeStateParts(p, limit);
    std::vector<Device> joined;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
      auto back = decodePresence(parts[i]);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      // One device alone may exceed a tiny limit; otherwise every part fits.
      if (back->devices.size() > 1)
      {
        EXPECT_LE(parts[i].size(), limit);
      }
      EXPECT_EQ(back->seq, 7u);
      // Parts count from 0. An unsplit record has no part numbers and still decodes as part 0 of
      // 1, so the same checks serve both forms.
      EXPECT_EQ(back->part, i);
      EXPECT_EQ(back->parts, parts.size());
      joined.insert(joined.end(), back->devices.begin(), back->devices.end());
    }
    EXPECT_EQ(parts.size() == 1, limit >= whole) << limit;
    ASSERT_EQ(joined.size(), p.devices.size()) << limit;
    for (std::size_t i = 0; i < joined.size(); ++i)
      EXPECT_EQ(joined[i].id, p.devices[i].id);
  }
  // A state that fits, or has no devices, stays one record without part numbers.
  p.devices.clear();
  // Even an empty state is longer than 10 bytes, yet it must give one record and not none.
  auto one = encodeStateParts(p, 10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].find("part"), std::string::npos);
}

TEST(Presence, RoundTripsAState)
{
  Presence p{"state", "hub-a", "0123456789abcdef", 42, "W", {}};
  p.devices.push_back(
      {"phone", "Ph\"one", "device", "ios", "1.0", "W", "2026-03-01T09:30:00Z", 1772357400123});
  p.devices.push_back({"<b>", "", "", "", "", "W", "", 0});
  auto back = decodePresence(encodePresence(p));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->kind, "state");
  EXPECT_EQ(back->node, "hub-a");
  EXPECT_EQ(back->inst, "0123456789abcdef");
  EXPECT_EQ(back->seq, 42u);
  EXPECT_EQ(back->wallet, "W");
  ASSERT_EQ(back->devices.size(), 2u);
  EXPECT_EQ(back->devices[0].name, "Ph\"one");
  EXPECT_EQ(back->devices[0].at, 1772357400123);
  EXPECT_EQ(back->devices[0].since, "2026-03-01T09:30:00Z");
  EXPECT_EQ(back->devices[1].id, "<b>");
}

TEST(Presence, RejectsMalformedRecords)
{
  // Since parts count from 0, part 2 of 2 is out of range, and a total of 0 is refused as well.
  for (std::string_view bad : {
           R"(not json)",
           R"([])",
           R"({"k":"state","inst":"i","seq":"1"})",
           R"({"k":"hello","inst":"i"})",
           R"({"k":"hb"})",
           R"({"k":"state","inst":"i","devices":{}})",
           R"({"k":"state","inst":"i","devices":[1]})",
           R"({"k":"state","inst":"i","devices":[{"id":7}]})",
           R"({"k":"state","inst":"i","part":2,"parts":2})",
           R"({"k":"state","inst":"i","part":0,"parts":0})",
       })
    EXPECT_FALSE(decodePresence(bad).has_value()) << bad;
}

// The record is checked in a fixed order, so a log line names the first
// fault: the JSON, then the types, then what the fields say.
TEST(Presence, NamesTheFirstFault)
{
  struct Case
  {
    std::string_view bytes;
    std::string_view why;
  };
  // Some rows hold two faults to pin the order. The hb record with part 3 of 1 also lacks an
  // instance and has a bad device, yet the part number is named. A devices value of 5 does not
  // count as a wrong type: it has its own text, reported after kind, part and instance.
  const Case cases[] = {
      {R"({"k":"state","inst":"i","seq":"1",})", "malformed JSON"},
      {R"({"k":"state","inst":"i"} {})", "malformed JSON"},
      {"null", "not an object"},
      {R"({"k":"zz","inst":"i","seq":"1"})", "wrong type"},
      {R"({"k":"zz","inst":"i","devices":5})", "unknown kind"},
      {R"({"k":"hb","devices":[1],"part":3,"parts":1})", "bad part number"},
      {R"({"k":"hb","devices":[1]})", "no instance"},
      {R"({"k":"hb","inst":"i","devices":"all"})", "devices not a list"},
      {R"({"k":"hb","inst":"i","devices":[{"id":"a"},{"at":1.5}]})", "bad device"},
  };
  for (const auto& c : cases)
  {
    auto p = decodePresence(c.bytes);
    ASSERT_FALSE(p.has_value()) << c.bytes;
    EXPECT_EQ(p.error().text(), "cluster: bad presence: " + std::string(c.why)) << c.bytes;
  }
}

// Keys match regardless of case here too, as everywhere else in the hub.
TEST(Presence, KeysMatchInAnyCase)
{
  auto p = decodePresence(R"({"K":"sync","Inst":"i","SEQ":9,"Wallet":"W","devices":[{"ID":"a","At":3}]})");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->kind, "sync");
  EXPECT_EQ(p->inst, "i");
  EXPECT_EQ(p->seq, 9u);
  EXPECT_EQ(p->wallet, "W");
  ASSERT_EQ(p->devices.size(), 1u);
  EXPECT_EQ(p->devices[0].id, "a");
  EXPECT_EQ(p->devices[0].at, 3);
  auto s = decodePeer(R"({"WALLET":"W","Peer":{"PUBLICKEY":"k","meship":"100.100.0.7","LastSeen":5}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->peer.PublicKey, "k");
  EXPECT_EQ(s->peer.LastSeen, 5);
}

TEST(Peer, RoundTripsTheRosterRecordWithItsWallet)
{
  mesh::Peer p{"dev", "Name", "role", "key==", "100.100.0.7", "", 1772357400};
  // The exact text fixes key names and order, and shows that the empty sixth field of the peer is
  // left out.
  const std::string bytes = encodePeer("W1", p);
  EXPECT_EQ(bytes, R"({"wallet":"W1","peer":{"id":"dev","name":"Name","role":"role","publicKey":"key==",)"
                   R"("meshIP":"100.100.0.7","lastSeen":1772357400}})");
  auto back = decodePeer(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->wallet, "W1");
  EXPECT_EQ(back->peer.PublicKey, "key==");
  EXPECT_EQ(back->peer.MeshIP, "100.100.0.7");
  EXPECT_EQ(back->peer.LastSeen, 1772357400);
  for (std::string_view bad : {
           R"({"wallet":"W","peer":{"publicKey":"","meshIP":"1.2.3.4"}})",
           R"({"wallet":"W","peer":{"publicKey":"k","meshIP":1}})",
           R"({"wallet":7,"peer":{"publicKey":"k","meshIP":"1.2.3.4"}})",
           R"({"wallet":"W"})",
           // The record of a store without wallets is not taken for one.
           R"({"id":"dev","publicKey":"k","meshIP":"100.100.0.7","lastSeen":1})",
       })
    EXPECT_FALSE(decodePeer(bad).has_value()) << bad;
}

TEST(Keys, ScopeByWalletAndHideClientTextBehindHashes)
{
  const std::string wallet = "7Np41oeYqPefeNQEHSv1UDhYrehxin3NStELsSKCT4K2";
  // The client's id is hashed even when harmless, as with x below, while a Base58 wallet stays
  // readable in the key.
  EXPECT_EQ(peerKey(wallet, "a.b.>"), "peer." + wallet + "." + sha256Hex("a.b.>"));
  // The address is written as eight hex digits with leading zeros, so 1 becomes 00000001 and keys
  // keep one length.
  EXPECT_EQ(addressKey(wallet, 0x64640001), "addr." + wallet + ".64640001");
  // A wallet that is no token is hashed, as in subjects, so no client text
  // can add a key level.
  EXPECT_EQ(peerKey("a.b", "x"), "peer." + walletToken("a.b") + "." + sha256Hex("x"));
  EXPECT_EQ(addressKey("", 1), "addr." + walletToken("") + ".00000001");
  EXPECT_NE(peerKey("W1", "x"), peerKey("W2", "x"));
  EXPECT_NE(addressKey("W1", 1), addressKey("W2", 1));
  // Spaces around an entry are trimmed, and the empty entries from the double and the trailing
  // comma are dropped.
  EXPECT_EQ(splitURLs(" nats://a:1 ,,nats://b:2,"), (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
}

} // namespace
} // namespace hub::cluster
