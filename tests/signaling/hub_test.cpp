/*
 * Drives the signaling hub through in-memory clients, without sockets: a test passes JSON text to
 * a client, the hub handles it in the same call, and the replies are read by draining that
 * client's queue. HubTest covers one hub on its own, from registration and relaying to enrolment,
 * wallet authentication and locking. ClusterHubTest gives the hub a fake link and plays the other
 * hubs by calling the handlers the hub handed over. Draining a client or taking the log removes
 * what was there, so tests do it between steps to leave just what the next step produces.
 */
#include "signaling/hub.hpp"

#include "signaling/client.hpp"
#include "support/log_capture.hpp"
#include "signaling/message.hpp"

#include "walletauth/walletauth.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hub::signaling {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::LogCapture;

// The hub pointer stays null until makeHub, a direct NewHub call or a derived SetUp fills it, and
// client() dereferences it, so one of those has to come first. A test may call makeHub again to go
// on with a fresh registry.
class HubTest : public ::testing::Test
{
protected:
  void makeHub(bool authRequired, std::shared_ptr<ice::Provider> provider = nullptr)
  {
    hub = *NewHub(authRequired, std::move(provider));
    // Fixed at 2026-03-01 09:30 UTC, so that the "since" value in expected device rows can be
    // written out exactly.
    hub->setClock([] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 30min; });
  }

  std::shared_ptr<Client> client() { return std::make_shared<Client>(*hub); }

  // What the read loop does with one message.
  static void send(Client& c, std::string_view text)
  {
    // Text that does not decode is answered here and does not reach handle(), so the "invalid
    // json" cases exercise decodeInbound and leave the hub's state alone.
    auto m = decodeInbound(text);
    if (!m)
      c.sendJSON(ErrorMsg{"error", "invalid json"});
    else
      c.handle(*m);
  }

  // Empties the queue and copies the texts out in the order they were queued. A second call
  // returns just what has arrived since the first.
  static std::vector<std::string> take(Client& c)
  {
    std::vector<std::string> out;
    for (const auto& m : c.drain())
      out.push_back(*m);
    return out;
  }

  static std::vector<std::string> types(Client& c)
  {
    std::vector<std::string> out;
    for (const auto& m : take(c))
      out.emplace_back(json::parse(m).at("type").as_string());
    return out;
  }

  // The set hides row order and repeated ids. A test that has to rule out a doubled row must count
  // the array itself.
  static std::set<std::string> deviceIDs(std::string_view devicesMessage)
  {
    std::set<std::string> ids;
    const json::value parsed = json::parse(devicesMessage);
    for (const auto& d : parsed.at("devices").as_array())
      ids.emplace(d.at("id").as_string());
    return ids;
  }

  // Registers without wallet authentication and forgets the replies.
  std::shared_ptr<Client> registered(const std::string& id, const std::string& wallet)
  {
    auto c = client();
    // The id doubles as the name, which is why log lines about these clients read name="dev" for
    // the id "dev".
    json::object reg{{"type", "register"}, {"id", id}, {"wallet", wallet}, {"name", id}};
    send(*c, json::serialize(reg));
    // This clears the new client's queue alone. Clients of the same wallet that were there before
    // still hold the device list this registration sent them, so a test that compares exact output
    // has to drain those as well.
    c->drain();
    return c;
  }

  std::shared_ptr<Hub> hub;
  LogCapture log;
};

TEST_F(HubTest, RegisterListsTheDeviceBeforeConfirmingIt)
{
  makeHub(false);
  auto a = client();
  // No id is sent, so the hub makes one up: 12 lowercase hexadecimal digits. No wallet is sent
  // either, and the expected row below therefore has no "wallet" key.
  send(*a, R"({"type":"register","name":"Desk","role":"viewer"})");
  auto got = take(*a);
  ASSERT_EQ(got.size(), 2u);
  const std::string& id = a->id;
  ASSERT_EQ(id.size(), 12u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(),
                          [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
  EXPECT_EQ(got[0], R"({"type":"devices","devices":[{"id":")" + id +
                        R"(","name":"Desk","role":"viewer","since":"2026-03-01T09:30:00Z"}]})");
  EXPECT_EQ(got[1], R"({"type":"registered","id":")" + id + R"("})");
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"signaling: + " + id + R"( role=viewer name="Desk" (1 online))"});

  // Neither client named a wallet, and that puts them in the same group: b's join reaches a, and
  // the list holds both.
  auto b = registered("b", "");
  auto lists = take(*a);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(deviceIDs(lists[0]), (std::set<std::string>{id, "b"}));
}

// Each case runs on a new hub. The refusal has to be the only reply, and the client must stay
// open, so it can correct itself and carry on.
TEST_F(HubTest, RefusalsAnswerWithTheirTexts)
{
  struct Case
  {
    bool auth;
    bool registerFirst; // as "me" with wallet "W", unauthenticated hub only
    std::string message;
    std::string reply;
  };
  // The "authenticate before" texts also meet an unregistered client on a hub that asks for no
  // wallet proof. A bare null and an object without a type decode with an empty type and end as an
  // unknown message with nothing after the colon. A number as id, an array, or a second value
  // after the first does not decode at all.
  const std::vector<Case> cases = {
      {false, false, R"({"type":"auth","signature":"x"})", "register before auth"},
      {false, true, R"({"type":"auth","signature":"x"})", "register before auth"},
      {true, false, R"({"type":"auth","signature":"x"})", "register before auth"},
      {true, false, R"({"type":"register","id":"x"})", "wallet required"},
      {true, false, R"({"type":"register","id":"x","wallet":""})", "wallet required"},
      {true, false, R"({"type":"list"})", "authenticate before list"},
      {false, false, R"({"type":"data","to":"x"})", "authenticate before data"},
      {false, false, R"({"type":"signal","to":"x"})", "authenticate before signal"},
      {false, false, R"({"type":"group","targets":["x"]})", "authenticate before group"},
      {false, false, R"({"type":"enroll","publicKey":"k"})", "authenticate before enroll"},
      {false, true, R"({"type":"enroll"})", "mesh: empty public key"},
      {false, true, R"({"type":"List"})", "unknown message type: List"},
      {false, true, R"({"type":"ping"})", "unknown message type: ping"},
      {false, false, "null", "unknown message type: "},
      {false, false, R"({"id":"x"})", "unknown message type: "},
      {false, false, R"({"type":"register","id":7})", "invalid json"},
      {false, false, "[]", "invalid json"},
      {false, false, R"({"type":"list"}{"type":"list"})", "invalid json"},
  };
  for (const auto& c : cases)
  {
    makeHub(c.auth);
    auto me = c.registerFirst ? registered("me", "W") : client();
    send(*me, c.message);
    auto got = take(*me);
    json::object want{{"type", "error"}, {"message", c.reply}};
    EXPECT_EQ(got, std::vector<std::string>{json::serialize(want)}) << c.message;
    EXPECT_FALSE(me->isDone()) << c.message;
  }
  // An invalid register changes nothing.
  makeHub(false);
  auto me = registered("me", "W");
  // The wallet beside the bad id is well formed, but the message is refused as a whole, so no part
  // of it is applied.
  send(*me, R"({"type":"register","id":7,"wallet":"other"})");
  EXPECT_EQ(me->id, "me");
  EXPECT_EQ(hub->count(), 1u);
}

TEST_F(HubTest, WalletsSeeAndReachOnlyThemselves)
{
  makeHub(false);
  auto a1 = registered("a1", "A");
  auto a2 = registered("a2", "A");
  auto b1 = registered("b1", "B");
  auto n1 = registered("n1", "");
  // a1 still holds the list that a2's join sent it; without this the exact comparisons below would
  // find it in front of the expected replies.
  for (auto* c : {a1.get(), a2.get(), b1.get(), n1.get()})
    c->drain();

  // The empty wallet is treated like a wallet of its own: n1 sees itself and none of the devices
  // that named one.
  for (const auto& [c, ids] : std::vector<std::pair<Client*, std::set<std::string>>>{
           {a1.get(), {"a1", "a2"}}, {b1.get(), {"b1"}}, {n1.get(), {"n1"}}})
  {
    send(*c, R"({"type":"list"})");
    auto got = take(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(deviceIDs(got[0]), ids);
  }

  // A device of another wallet and one that does not exist draw the same answer, so the sender
  // cannot learn from it that b1 is online. The reply carries the wanted id in "message".
  send(*a1, R"({"type":"data","to":"b1","data":1})");
  send(*a1, R"({"type":"signal","to":"ghost","data":1})");
  EXPECT_EQ(take(*a1), (std::vector<std::string>{R"({"type":"peer-offline","message":"b1"})",
                                                 R"({"type":"peer-offline","message":"ghost"})"}));
  EXPECT_TRUE(b1->drain().empty());

  send(*a1, R"({"type":"signal","to":"a2","data":{"sdp":"v=0"}})");
  // A message without "data" is relayed with null in its place. The next one shows that a client
  // may address itself.
  send(*a1, R"({"type":"data","to":"a2"})");
  send(*a1, R"({"type":"data","to":"a1","data":"self"})");
  EXPECT_EQ(take(*a2), (std::vector<std::string>{R"({"type":"signal","from":"a1","data":{"sdp":"v=0"}})",
                                                 R"({"type":"data","from":"a1","data":null})"}));
  EXPECT_EQ(take(*a1), std::vector<std::string>{R"({"type":"data","from":"a1","data":"self"})"});
}

TEST_F(HubTest, ListsGoOnlyToTheWalletThatChanged)
{
  makeHub(false);
  auto a1 = registered("a1", "A");
  auto b1 = registered("b1", "B");
  EXPECT_TRUE(a1->drain().empty()) << "another wallet's join reached A";

  auto a2 = registered("a2", "A");
  // The expected text comes from the hub's own current list, so the comparison shows that the
  // broadcast is byte for byte the state after the join.
  const std::string current = marshal(hub->deviceListFor("A"));
  EXPECT_EQ(take(*a1), std::vector<std::string>{current});
  EXPECT_TRUE(b1->drain().empty()) << "A's join reached B";

  hub->Remove(*b1);
  EXPECT_TRUE(a1->drain().empty()) << "B's leaving reached A";
  hub->Remove(*a2);
  EXPECT_EQ(take(*a1), std::vector<std::string>{marshal(hub->deviceListFor("A"))});

  // Moving to another wallet tells both wallets.
  auto b2 = registered("b2", "B");
  // The same client registers again under another wallet, which takes it out of A and files it
  // under B. b2's queue was emptied when it registered, so the one list found there comes from
  // this move.
  send(*a1, R"({"type":"register","id":"a1","wallet":"B"})");
  auto lists = take(*b2);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], marshal(hub->deviceListFor("B")));
  EXPECT_EQ(deviceIDs(lists[0]), (std::set<std::string>{"a1", "b2"}));
}

// Many devices of a wallet joining at once while one of them reads slowly:
// lists are snapshots, so they coalesce and never push anything else out.
TEST_F(HubTest, JoinStormNeverCrowdsOutMessagesOfASlowReader)
{
  makeHub(false);
  constexpr int joiners = 200;
  constexpr int drainEvery = 20;
  std::shared_ptr<Client> slow;
  std::vector<std::string> got; // everything the slow client read, in order
  std::vector<std::shared_ptr<Client>> all;
  int drains = 0;
  for (int i = 0; i < joiners; ++i)
  {
    // The slow client joins at i = 50, so joiners 50 to 199 each send it one signal, 150 in all.
    // It reads at i = 60, 80 and so on up to 180, and once more after the loop, which makes eight
    // reads.
    if (i == joiners / 4)
    {
      slow = client();
      send(*slow, R"({"type":"register","id":"slow","wallet":"W"})");
    }
    auto c = client();
    const std::string id = "j" + std::to_string(i);
    send(*c, R"({"type":"register","wallet":"W","id":")" + id + R"("})");
    auto first = types(*c);
    // The joiner's queue is read before it sends its signal, so the list and the confirmation are
    // the first two messages in it.
    ASSERT_GE(first.size(), 2u) << id;
    EXPECT_EQ(first[0], "devices") << id;
    EXPECT_EQ(first[1], "registered") << id;
    if (slow)
      send(*c, R"({"type":"signal","to":"slow","data":")" + id + R"("})");
    all.push_back(std::move(c));
    if (slow && i % drainEvery == 0)
    {
      auto part = take(*slow);
      got.insert(got.end(), part.begin(), part.end());
      ++drains;
    }
  }
  auto rest = take(*slow);
  got.insert(got.end(), rest.begin(), rest.end());
  ++drains;

  int signals = 0;
  bool registeredSeen = false;
  std::string lastList;
  for (const auto& m : got)
  {
    // auto makes a string of its own here; a reference would point into the parsed value, which is
    // destroyed at the end of this statement.
    const auto type = json::parse(m).at("type").as_string();
    signals += type == "signal";
    registeredSeen = registeredSeen || type == "registered";
    if (type == "devices")
      lastList = m;
  }
  EXPECT_TRUE(registeredSeen);
  EXPECT_EQ(signals, joiners - joiners / 4);
  // Earlier lists may be skipped, but the last one read must be the final state, with the slow
  // client and all 200 joiners in it.
  EXPECT_EQ(lastList, marshal(hub->deviceListFor("W")));
  // The bound grows with the reads and not with the joins: eight reads allow at most nine queued
  // lists. Queueing one list per join would give about 150.
  EXPECT_LE(slow->listsQueued(), static_cast<std::size_t>(drains + 1));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find("send buffer full"), std::string::npos) << line;
}

TEST_F(HubTest, PayloadReachesTheTargetInCompactForm)
{
  makeHub(false);
  auto a = registered("a", "W");
  auto b = registered("b", "W");
  a->drain();
  send(*a, "{\"type\":\"signal\",\"to\":\"b\",\"data\": {\"n\": 12345678901234567890123, \"f\": 1.0,"
           " \"s\": \"\\u00e9<x>\xE2\x80\xA8\" } }");
  EXPECT_EQ(take(*b),
            std::vector<std::string>{R"({"type":"signal","from":"a","data":{"n":12345678901234567890123,)"
                                     R"("f":1.0,"s":"\u00e9\u003cx\u003e\u2028"}})"});
}

TEST_F(HubTest, SameIdentifierReplacesWithinAWalletAndCoexistsAcrossWallets)
{
  makeHub(false);
  // Clients are filed under wallet and id together, so these two do not collide and the count goes
  // to 2.
  auto a = registered("dev", "A");
  auto b = registered("dev", "B");
  EXPECT_FALSE(a->isDone());
  EXPECT_EQ(hub->count(), 2u);
  log.take();

  // Coexisting: each wallet reaches its own "dev".
  auto a2 = registered("a2", "A");
  a->drain();
  b->drain();
  send(*a2, R"({"type":"data","to":"dev","data":"for A"})");
  EXPECT_EQ(take(*a), std::vector<std::string>{R"({"type":"data","from":"a2","data":"for A"})"});
  EXPECT_TRUE(b->drain().empty());

  // Replacement: the older client of the same wallet is closed, the count
  // stays, and its teardown removes nothing.
  log.take();
  auto aNew = registered("dev", "A");
  EXPECT_TRUE(a->isDone());
  EXPECT_FALSE(b->isDone());
  EXPECT_EQ(hub->count(), 3u);
  // The replaced client's own teardown still comes along later. Remove has to notice that "dev" in
  // wallet A now belongs to aNew; going by the id alone it would take the new client out of the
  // registry.
  hub->Remove(*a);
  // A replacement logs the join without a "-" line for the older client. The three online are
  // "dev" in A, "dev" in B and a2.
  EXPECT_EQ(log.take(), std::vector<std::string>{R"(signaling: + dev role= name="dev" (3 online))"});
  EXPECT_EQ(hub->count(), 3u);
  a2->drain();
  send(*a2, R"({"type":"data","to":"dev","data":2})");
  EXPECT_EQ(take(*aNew), std::vector<std::string>{R"({"type":"data","from":"a2","data":2})"});
  EXPECT_TRUE(a->drain().empty());
}

TEST_F(HubTest, GroupDeliversToEachReachableTargetAndAnswersNothing)
{
  makeHub(false);
  auto a = registered("a", "W");
  auto b = registered("b", "W");
  auto other = registered("o", "X");
  for (auto* c : {a.get(), b.get(), other.get()})
    c->drain();
  // b is named twice and gets the message twice, because targets are not reduced to distinct ones.
  // "ghost" does not exist and "o" belongs to wallet X; both are passed over without the
  // peer-offline reply that a direct message would draw. A missing target list and an empty one do
  // nothing.
  send(*a, R"({"type":"group","targets":["b","ghost","o","b"],"data":[1]})");
  send(*a, R"({"type":"group","data":[2]})");
  send(*a, R"({"type":"group","targets":[],"data":[3]})");
  const std::string want = R"({"type":"data","from":"a","data":[1]})";
  EXPECT_EQ(take(*b), (std::vector<std::string>{want, want}));
  EXPECT_TRUE(a->drain().empty());
  EXPECT_TRUE(other->drain().empty());
}

// Public keys, names and endpoints in a roster are the wallet's own: no
// other wallet reads them, overwrites them or is told of a change.
TEST_F(HubTest, EnrolmentsStayInsideTheirWallet)
{
  makeHub(false);
  auto a = registered("a", "W");
  auto b = registered("b", "W");
  auto x = registered("x", "X");
  auto idle = registered("idle", "Y");
  for (auto* c : {a.get(), b.get(), x.get(), idle.get()})
    c->drain();
  send(*a, R"({"type":"enroll","publicKey":"pk-a","endpoint":"1.2.3.4:5"})");
  // The enrolling client gets two messages: "enrolled", with its own record, the address range and
  // the peers, and then the "peers" roster that goes to the wallet's clients.
  auto got = take(*a);
  ASSERT_EQ(got.size(), 2u);
  auto enrolled = json::parse(got[0]).as_object();
  EXPECT_EQ(enrolled.at("type"), "enrolled");
  EXPECT_EQ(enrolled.at("self").at("meshIP"), "100.100.0.1");
  EXPECT_EQ(enrolled.at("self").at("id"), "a");
  EXPECT_EQ(enrolled.at("cidr"), "100.100.0.0/16");
  EXPECT_EQ(enrolled.at("peers").as_array().size(), 1u);
  EXPECT_EQ(json::parse(got[1]).at("type"), "peers");
  EXPECT_EQ(take(*b), std::vector<std::string>{got[1]}) << "the wallet's clients get the same bytes";
  EXPECT_TRUE(x->drain().empty()) << "another wallet hears nothing";

  // The same key from another wallet: a record of its own at that wallet's
  // first address; W's record, endpoint included, stays as it was.
  send(*x, R"({"type":"enroll","publicKey":"pk-a","endpoint":"203.0.113.66:6"})");
  auto theirs = take(*x);
  ASSERT_EQ(theirs.size(), 2u);
  const auto xe = json::parse(theirs[0]);
  EXPECT_EQ(xe.at("self").at("meshIP"), "100.100.0.1");
  EXPECT_EQ(xe.at("peers").as_array().size(), 1u);
  EXPECT_EQ(xe.at("peers").at(0).at("id"), "x");
  EXPECT_TRUE(a->drain().empty());
  EXPECT_TRUE(b->drain().empty());
  // Read from the cluster directly, since W's clients were sent nothing and could not show whether
  // their record had been changed.
  const auto w = hub->cluster().peers("W").peers;
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].ID, "a");
  EXPECT_EQ(w[0].Endpoint, "1.2.3.4:5");

  // Leaving the registry keeps the peer in its wallet's roster.
  hub->Remove(*a);
  send(*b, R"({"type":"enroll","publicKey":"pk-b"})");
  // The roster is the last message in b's queue, after "enrolled". auto copies the array out of
  // the parsed value, which does not outlive this statement.
  auto peers = json::parse(take(*b).back()).at("peers").as_array();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].at("publicKey"), "pk-a");
  EXPECT_EQ(peers[1].at("meshIP"), "100.100.0.2");
  EXPECT_TRUE(x->drain().empty());
  // A wallet without peers was never sent a roster.
  EXPECT_TRUE(idle->drain().empty());
}

// The roster is state: a reader that does not read while hundreds of
// enrolments go by ends with the exact current roster, loses nothing else
// and causes no drop line.
TEST_F(HubTest, APausedReaderEndsWithTheExactRoster)
{
  makeHub(false);
  auto a = registered("a", "W");
  auto paused = registered("paused", "W");
  auto other = registered("o", "W");
  paused->drain();
  log.take();
  constexpr int enrolments = 400;
  for (int i = 0; i < enrolments; ++i)
  {
    // One client enrols 400 different keys and ends with 400 records, because a record belongs to
    // the wallet and key and not to the connection.
    send(*a, R"({"type":"enroll","publicKey":"pk-)" + std::to_string(i) + R"("})");
    // Drained each round so that this client's own answers do not pile up; a message dropped here
    // would leave a line in the log, which must be empty at the end.
    a->drain();
    // Relayed messages in between, fewer than the queue holds.
    if (i % 20 == 0)
      send(*other, R"({"type":"data","to":"paused","data":)" + std::to_string(i) + "}");
  }
  auto got = take(*paused);
  std::vector<std::string> kinds;
  for (const auto& m : got)
    kinds.emplace_back(json::parse(m).at("type").as_string());
  // Data goes out at i = 0, 20 and so on up to 380, which makes 20 messages, and each must still
  // be there.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "data"), enrolments / 20);
  // A waiting roster is replaced by the newer one instead of being queued behind it, so 400
  // changes leave a single message.
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "peers"), 1);
  std::string last;
  for (const auto& m : got)
    if (json::parse(m).at("type") == "peers")
      last = m;
  const auto roster = json::parse(last).at("peers").as_array();
  ASSERT_EQ(roster.size(), static_cast<std::size_t>(enrolments));
  // Rows come in the order of enrolment, so row i holds the key pk-i.
  for (int i = 0; i < enrolments; ++i)
    EXPECT_EQ(roster[static_cast<std::size_t>(i)].at("publicKey").as_string(), "pk-" + std::to_string(i));
  EXPECT_EQ(last, marshalPeers(encodePeerArray(hub->cluster().peers("W").peers)));
  EXPECT_TRUE(log.take().empty());
}

TEST_F(HubTest, MeshLimitsAnswerWithTheirTexts)
{
  // The cluster is limited to two peers, counted over the wallets together, which is why the
  // clients below sit in different wallets.
  hub = *NewHub(false, nullptr, std::nullopt, *cluster::NewLocal("100.100.0.0/16", 2));
  auto a = registered("a", "W");
  auto b = registered("b", "V");
  const std::string kib(1024, 'k');
  struct Case
  {
    Client* c;
    std::string key, endpoint, reply; // empty reply: enrolled
  };
  // The order matters, because the cases share one hub. The two that are refused for length take
  // up no place; then the 1024-byte key in W and "k" in V fill both. After that even W's "k" is
  // refused, since the same text under another wallet is a new peer. Lengths of exactly 1024 bytes
  // pass and 1025 do not.
  const std::vector<Case> cases = {
      {a.get(), kib + "k", "", "mesh: public key longer than 1024 bytes"},
      {a.get(), "k", std::string(1025, 'e'), "mesh: endpoint longer than 1024 bytes"},
      {a.get(), kib, std::string(1024, 'e'), ""},
      {b.get(), "k", "", ""},
      {b.get(), "k2", "", "mesh: peer limit of 2 reached"},
      {a.get(), "k", "", "mesh: peer limit of 2 reached"},
      // Known keys cost nothing, at the limit too.
      {b.get(), "k", "203.0.113.1:1", ""},
      {a.get(), kib, "", ""},
  };
  for (const auto& k : cases)
  {
    json::object m{{"type", "enroll"}, {"publicKey", k.key}, {"endpoint", k.endpoint}};
    k.c->drain();
    send(*k.c, json::serialize(m));
    auto got = take(*k.c);
    ASSERT_FALSE(got.empty());
    // After a success the roster follows "enrolled", so just the first message is looked at. A
    // refusal must stand alone.
    if (k.reply.empty())
      EXPECT_EQ(json::parse(got[0]).at("type"), "enrolled") << got[0];
    else
      EXPECT_EQ(got, std::vector<std::string>{
                         json::serialize(json::object{{"type", "error"}, {"message", k.reply}})});
  }
  EXPECT_EQ(hub->cluster().peerCount(), 2u);
  // The last case enrolled this key again with an empty endpoint, and the one given earlier is
  // still there: an empty endpoint leaves the stored one in place.
  EXPECT_EQ(hub->cluster().peers("W").peers.at(0).Endpoint, std::string(1024, 'e'));
}

TEST_F(HubTest, LeavingAndRegisteringAgainAreLoggedAndBroadcast)
{
  makeHub(false);
  auto a = registered("a", "W");
  auto b = registered("b", "W");
  a->drain();
  log.take();

  // Taking a new id on a live connection counts as leaving and joining, hence two log lines and a
  // count that goes from 2 to 1 and back. The name is not carried over from the first
  // registration, so it is logged as empty.
  send(*b, R"({"type":"register","id":"b2","wallet":"W","role":"r"})");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"signaling: - b (1 online)",
                                                  R"(signaling: + b2 role=r name="" (2 online))"}));
  // The list that b's leaving queued to a was still waiting when b2 joined,
  // so a gets one list: the current one.
  auto lists = take(*a);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(deviceIDs(lists[0]), (std::set<std::string>{"a", "b2"}));

  hub->Remove(*b);
  // The client is already out of the registry, so the second call must do nothing; a repeated
  // teardown would otherwise show up as another "-" line.
  hub->Remove(*b);
  EXPECT_EQ(log.take(), std::vector<std::string>{"signaling: - b2 (1 online)"});
  EXPECT_EQ(deviceIDs(take(*a).at(0)), (std::set<std::string>{"a"}));
}

TEST_F(HubTest, ClientTextsCannotForgeLogLines)
{
  makeHub(false);
  auto c = client();
  // The JSON escapes decode to real line breaks inside the id, role and name. The log must show
  // them as the two characters \n or \r again, so that one registration stays one line and the
  // made-up "- y" entry cannot pass for a line of its own.
  send(*c, R"x({"type":"register","id":"x\nsignaling: - y (0 online)","role":"r\r","name":"n\n"})x");
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            R"x(signaling: + x\nsignaling: - y (0 online) role=r\r name="n\n" (1 online))x"});
}

// Without an executor the list is part of the registration's answer; with
// one it waits for that executor, still after "registered".
TEST_F(HubTest, IceServersFollowRegistration)
{
  ice::Config cfg;
  cfg.STUN = {"stun:stun.example:3478"};
  const std::string ice = R"({"type":"ice","iceServers":[{"urls":["stun:stun.example:3478"]}]})";
  for (bool onExecutor : {false, true})
  {
    SCOPED_TRACE(onExecutor ? "on an executor" : "inline");
    boost::asio::io_context ioc;
    std::optional<boost::asio::any_io_executor> ex;
    if (onExecutor)
      ex = ioc.get_executor();
    hub = *NewHub(false, *ice::New(cfg), ex);
    auto c = client();
    send(*c, R"({"type":"register","id":"a"})");
    std::vector<std::string> got = take(*c);
    // Inline, the ICE list is queued before send() returns, which makes three messages. On the
    // executor its handler cannot run before ioc.run(), so there are two so far.
    ASSERT_EQ(got.size(), onExecutor ? 2u : 3u);
    EXPECT_EQ(json::parse(got[0]).at("type"), "devices");
    EXPECT_EQ(got[1], R"({"type":"registered","id":"a"})");
    // Runs the handler waiting on the executor. In the inline case there is no work, and the call
    // returns at once.
    ioc.run();
    for (auto& m : take(*c))
      got.push_back(m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], ice);
  }
}

// Ed25519 keys and signatures made with OpenSSL, independently of the hub.
class Ed25519Key
{
public:
  Ed25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  // The destructor frees the key, so a copy of the pointer would lead to a second free; copying is
  // therefore ruled out.
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  // The wallet address is the raw 32-byte public key in Base58. That is what lets a signature be
  // checked with nothing but the wallet named in the registration.
  std::string wallet() const
  {
    std::uint8_t pub[32];
    std::size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &n);
    return walletauth::Base58Encode(pub);
  }

  // Returns the raw 64-byte signature in Base58. Ed25519 does its own hashing, so no digest is
  // passed to the init call, and OpenSSL signs the whole message in one call instead of in
  // updates.
  std::string sign(std::span<const std::uint8_t> message) const
  {
    std::uint8_t sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &n, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return walletauth::Base58Encode(sig);
  }

private:
  EVP_PKEY* key_;
};

// Gives back the decoded bytes of the nonce, which are what a client has to sign; signing the
// Base58 text is refused, as a later test shows.
std::vector<std::uint8_t> nonceOf(const std::string& challenge)
{
  auto nonce = json::parse(challenge).at("nonce").as_string();
  return *walletauth::Base58Decode(std::string_view(nonce.data(), nonce.size()));
}

std::string authMessage(const std::string& signature)
{
  return R"({"type":"auth","signature":")" + signature + R"("})";
}

TEST_F(HubTest, WalletAuthenticationAdmitsOnlyTheKeyHolder)
{
  makeHub(true);
  Ed25519Key key;
  const std::string wallet = key.wallet();
  // This client goes through the whole exchange first, so the wallet already has an admitted
  // device that can report what it sees while the second one is still being challenged.
  auto peer = client();
  send(*peer, R"({"type":"register","id":"peer","wallet":")" + wallet + R"("})");
  // With authentication on, registering queues the challenge and nothing else, so message 0 is the
  // one that holds the nonce.
  send(*peer, authMessage(key.sign(nonceOf(take(*peer).at(0)))));
  EXPECT_EQ(types(*peer), (std::vector<std::string>{"devices", "registered"}));

  auto c = client();
  send(*c, R"({"type":"register","id":"me","wallet":")" + wallet + R"("})");
  auto challenge = take(*c);
  ASSERT_EQ(challenge.size(), 1u);
  EXPECT_EQ(json::parse(challenge[0]).at("type"), "challenge");
  const auto nonce = nonceOf(challenge[0]);
  ASSERT_EQ(nonce.size(), 32u);

  // Challenged: refused, and invisible to its own wallet.
  send(*c, R"({"type":"data","to":"peer"})");
  EXPECT_EQ(take(*c), std::vector<std::string>{R"({"type":"error","message":"authenticate before data"})"});
  send(*peer, R"({"type":"list"})");
  EXPECT_EQ(deviceIDs(take(*peer).at(0)), (std::set<std::string>{"peer"}));

  // This is when the client is filed: the list it now gets holds both devices, again ahead of
  // "registered".
  send(*c, authMessage(key.sign(nonce)));
  auto got = take(*c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(deviceIDs(got[0]), (std::set<std::string>{"peer", "me"}));
  EXPECT_NE(got[0].find(R"("wallet":")" + wallet + "\""), std::string::npos);
  EXPECT_EQ(got[1], R"({"type":"registered","id":"me"})");

  // One challenge, one answer.
  send(*c, authMessage(key.sign(nonce)));
  EXPECT_EQ(take(*c), std::vector<std::string>{R"({"type":"error","message":"register before auth"})"});
  // The nonce is used up by the first answer, so the repeated one is merely out of order. Unlike a
  // failed signature, that does not close the client.
  EXPECT_FALSE(c->isDone());
}

TEST_F(HubTest, WrongAnswersCloseTheClient)
{
  makeHub(true);
  Ed25519Key key;
  const std::string wallet = key.wallet();
  const std::string failed = R"({"type":"error","message":"wallet authentication failed"})";

  // Signing the challenge's text instead of its bytes.
  auto c = client();
  send(*c, R"({"type":"register","id":"me","wallet":")" + wallet + R"("})");
  auto nonceText = json::parse(take(*c).at(0)).at("nonce").as_string();
  std::vector<std::uint8_t> textBytes(nonceText.begin(), nonceText.end());
  log.take();
  // The key is the right one and the signature is valid for the Base58 text; it is checked against
  // the decoded bytes and fails. The client is closed and was not counted at any point.
  send(*c, authMessage(key.sign(textBytes)));
  EXPECT_EQ(take(*c), std::vector<std::string>{failed});
  EXPECT_TRUE(c->isDone());
  EXPECT_EQ(hub->count(), 0u);
  EXPECT_EQ(log.take(), std::vector<std::string>{"signaling: wallet auth failed for \"" + wallet +
                                                 "\": wallet signature verification failed"});

  // Answering the first of two challenges.
  auto d = client();
  send(*d, R"({"type":"register","id":"d","wallet":")" + wallet + R"("})");
  auto first = nonceOf(take(*d).at(0));
  send(*d, R"({"type":"register","id":"d","wallet":")" + wallet + R"("})");
  d->drain();
  // The second registration put a new nonce in place of the first, so a correct signature of the
  // older one no longer matches.
  send(*d, authMessage(key.sign(first)));
  EXPECT_EQ(take(*d), std::vector<std::string>{failed});
  EXPECT_TRUE(d->isDone());

  // A wallet that is not a key: any text draws a challenge, the answer fails.
  auto e = client();
  // Registration does not examine the wallet text, so this one gets a challenge like any other.
  // The address is found invalid when the answer is checked, and the log shows its quotation mark
  // escaped.
  send(*e, R"({"type":"register","id":"e","wallet":"not\"base58"})");
  EXPECT_EQ(types(*e), std::vector<std::string>{"challenge"});
  log.take();
  send(*e, authMessage("1"));
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            R"(signaling: wallet auth failed for "not\"base58": invalid wallet address)"});
  EXPECT_EQ(hub->count(), 0u);
}

// Many clients registering, relaying, listing and leaving at once; run under
// the thread sanitizer this checks the locking.
TEST_F(HubTest, ConcurrentTrafficKeepsTheRegistryConsistent)
{
  makeHub(false);
  constexpr int threads = 4;
  constexpr int rounds = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([this, t] {
      // Threads 0 and 2 share w0, and threads 1 and 3 share w1, so device lists and relays cross
      // threads. Of the relay targets, c0-0 and c2-2 live in w0 and c1-1 in w1, and each comes and
      // goes, so a message may find its target or miss it.
      const std::string wallet = "w" + std::to_string(t % 2);
      for (int i = 0; i < rounds; ++i)
      {
        auto c = std::make_shared<Client>(*hub);
        // The thread number keeps two threads from replacing each other's client, while i % 3
        // makes a thread come back to the same three ids again and again.
        const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i % 3);
        send(*c, R"({"type":"register","id":")" + id + R"(","wallet":")" + wallet + R"("})");
        send(*c, R"({"type":"signal","to":"c0-0","data":{"i":1}})");
        send(*c, R"({"type":"group","targets":["c1-1","c2-2"],"data":2})");
        send(*c, R"({"type":"list"})");
        c->drain();
        hub->Remove(*c);
      }
    });
  for (auto& w : workers)
    w.join();
  // Each round removes the client it registered, so an entry left here would mean that a removal
  // was lost.
  EXPECT_EQ(hub->count(), 0u);
}

// Stands in for the other hubs: records what the hub tells them, and lets a
// test call the hub back as the link's worker would.
class FakeLink final : public cluster::Link
{
public:
  struct Sent
  {
    std::string node, wallet, to, bytes;
  };

  // Keeps the hub's callbacks, which the tests call to play the other hubs. They are filled in
  // once NewHub has been given this link, so they can be used from the end of SetUp.
  void start(cluster::Handlers h) override { handlers = std::move(h); }
  void walletChanged(const std::string& wallet) override { changed.push_back(wallet); }
  bool send(const std::string& node, const std::string& wallet, const std::string& to,
            cluster::Message encoded) override
  {
    sent.push_back({node, wallet, to, *encoded});
    return true;
  }
  // A group's targets on one hub travel together: `to` lists them, joined.
  bool sendGroup(const std::string& node, const std::string& wallet, const std::vector<std::string>& to,
                 const cluster::Message& encoded) override
  {
    std::string joined;
    for (const auto& t : to)
      joined += (joined.empty() ? "" : ",") + t;
    sent.push_back({node, wallet, joined, *encoded});
    return true;
  }
  // Fails each enrolment, and calls back before it returns, so a test finds the error in the
  // client's queue right after sending.
  void enroll(cluster::Enrolment, cluster::EnrollDone done) override
  {
    done(common::Error("mesh: unavailable: test"), {});
  }
  // Answers from what the test stored in `rosters`. A wallet without an entry gets a default
  // roster, which stands for one this hub knows nothing about yet.
  mesh::Roster peers(const std::string& wallet) const override
  {
    auto it = rosters.find(wallet);
    return it == rosters.end() ? mesh::Roster{} : it->second;
  }
  const std::string& cidr() const override { return cidr_; }
  std::size_t peerCount() const override { return 0; }
  double addressesLeft() const override { return 0; }
  const std::string& self() const override { return self_; }
  void leave() override {}

  cluster::Handlers handlers;
  std::map<std::string, mesh::Roster> rosters;
  std::vector<std::string> changed;
  std::vector<Sent> sent;

private:
  std::string cidr_ = "100.100.0.0/16";
  std::string self_ = "m-self";
};

class ClusterHubTest : public HubTest
{
protected:
  // makeHub takes no link, so the hub is built directly, and the fixed clock has to be set here
  // again.
  void SetUp() override
  {
    link = std::make_shared<FakeLink>();
    hub = *NewHub(false, nullptr, std::nullopt, link);
    hub->setClock([] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 30min; });
  }

  // Milliseconds since the epoch, the same unit as the `at` of a cluster device, so that local and
  // remote registrations can be compared.
  static std::int64_t atOf(std::chrono::system_clock::time_point t)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  // The fields are filled by position, with `at` last. Its default of 1 is one millisecond after
  // the epoch, far older than a registration made at the fixed clock; tests about which of two
  // registrations wins pass their own value.
  static cluster::Device device(std::string id, std::string wallet, std::int64_t at = 1)
  {
    return {id, id + "-name", "role", "", "", wallet, "2026-03-01T09:00:00Z", at};
  }

  std::shared_ptr<FakeLink> link;
};

TEST_F(ClusterHubTest, ListsJoinOtherHubsDevicesOfTheSameWalletOnly)
{
  auto a = registered("a", "W");
  auto x = registered("x", "X");
  // The link is told of a wallet when a client joins it, in the order of joining.
  EXPECT_EQ(link->changed, (std::vector<std::string>{"W", "X"}));

  link->handlers.remoteDevices("W", "m-1", {device("r1", "W"), device("r2", "W")});
  auto got = take(*a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(deviceIDs(got[0]), (std::set<std::string>{"a", "r1", "r2"}));
  EXPECT_EQ(got[0], marshal(hub->deviceListFor("W")));
  EXPECT_NE(got[0].find(
                R"({"id":"r1","name":"r1-name","role":"role","wallet":"W","since":"2026-03-01T09:00:00Z"})"),
            std::string::npos)
      << got[0];
  EXPECT_TRUE(take(*x).empty());

  // What the link asks for is this hub's own devices, with their times.
  auto mine = link->handlers.localDevices("W");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, "a");
  EXPECT_EQ(mine[0].since, "2026-03-01T09:30:00Z");
  EXPECT_EQ(mine[0].at, atOf(a->since));

  // A wallet nobody here holds is not followed.
  link->handlers.remoteDevices("Z", "m-1", {device("z", "Z")});
  EXPECT_TRUE(link->handlers.localDevices("Z").empty());

  // Each call carries that hub's full state for the wallet and replaces the one before, so leaving
  // r1 out removes it. nodeGone then takes away what is left from m-1.
  link->handlers.remoteDevices("W", "m-1", {device("r2", "W")});
  EXPECT_EQ(deviceIDs(take(*a).at(0)), (std::set<std::string>{"a", "r2"}));
  link->handlers.nodeGone("m-1");
  EXPECT_EQ(deviceIDs(take(*a).at(0)), (std::set<std::string>{"a"}));

  // The view of a wallet goes only when the link stops following it: a
  // client arriving after the last one left, before the link has seen the
  // leave, finds the other hubs' devices (the link then sees a client and
  // keeps following, asking nothing).
  link->handlers.remoteDevices("W", "m-2", {device("r3", "W")});
  hub->Remove(*a);
  auto again = registered("a2", "W");
  // registered() has already thrown away the list sent on joining, so it is asked for once more.
  send(*again, R"({"type":"list"})");
  EXPECT_EQ(deviceIDs(take(*again).at(0)), (std::set<std::string>{"a2", "r3"}));
  // A state arriving while no client of the wallet is here still counts.
  hub->Remove(*again);
  link->handlers.remoteDevices("W", "m-2", {device("r4", "W")});
  auto third = registered("a3", "W");
  send(*third, R"({"type":"list"})");
  EXPECT_EQ(deviceIDs(take(*third).at(0)), (std::set<std::string>{"a3", "r4"}));
  // Once the link drops the wallet, a newcomer starts from nothing (and the
  // link's sync rebuilds the view).
  hub->Remove(*third);
  link->handlers.walletDropped("W");
  auto fourth = registered("a4", "W");
  send(*fourth, R"({"type":"list"})");
  EXPECT_EQ(deviceIDs(take(*fourth).at(0)), (std::set<std::string>{"a4"}));
}

TEST_F(ClusterHubTest, RelaysToOtherHubsAndAnswersPeerOfflineForNobody)
{
  auto a = registered("a", "W");
  auto stranger = registered("s", "X");
  link->handlers.remoteDevices("W", "m-1", {device("r", "W")});
  take(*a);

  send(*a, R"({"type":"signal","to":"r","data":{"sdp":"x"}})");
  send(*a, R"({"type":"group","targets":["r","nobody"],"data":7})");
  send(*a, R"({"type":"data","to":"nobody","data":1})");
  send(*stranger, R"({"type":"data","to":"r","data":1})");
  // Two messages go out, the signal and the group's share for r. The direct message to "nobody"
  // draws peer-offline, while the same name inside the group is passed over in silence. The client
  // in wallet X gets peer-offline for r, because r is known under W alone.
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(link->sent[0].node, "m-1");
  EXPECT_EQ(link->sent[0].wallet, "W");
  EXPECT_EQ(link->sent[0].to, "r");
  EXPECT_EQ(link->sent[0].bytes, R"({"type":"signal","from":"a","data":{"sdp":"x"}})");
  EXPECT_EQ(link->sent[1].bytes, R"({"type":"data","from":"a","data":7})");
  EXPECT_EQ(take(*a), std::vector<std::string>{R"({"type":"peer-offline","message":"nobody"})"});
  EXPECT_EQ(take(*stranger), std::vector<std::string>{R"({"type":"peer-offline","message":"r"})"});

  // Two hubs holding one identifier (a replacement under way): one row, and
  // relays go to the newer registration.
  auto older = device("dup", "W", 5);
  auto newer = device("dup", "W", 9);
  newer.name = "newer";
  // The newer registration is reported first, so a hub that simply kept the last report would list
  // and reach the wrong one.
  link->handlers.remoteDevices("W", "m-2", {newer});
  link->handlers.remoteDevices("W", "m-3", {older});
  take(*a);
  send(*a, R"({"type":"list"})");
  const std::string list = take(*a).at(0);
  EXPECT_EQ(deviceIDs(list), (std::set<std::string>{"a", "dup", "r"}));
  // Counted on the array, because the set above would hide a second row for "dup".
  EXPECT_EQ(json::parse(list).at("devices").as_array().size(), 3u) << list;
  EXPECT_NE(list.find(R"("name":"newer")"), std::string::npos) << list;
  send(*a, R"({"type":"data","to":"dup","data":2})");
  ASSERT_EQ(link->sent.size(), 3u);
  EXPECT_EQ(link->sent[2].node, "m-2");

  // A group reaching several devices on other hubs: one message per hub,
  // naming its targets in order, repeats kept, however many there are.
  link->sent.clear();
  link->handlers.remoteDevices("W", "m-4", {device("q", "W")});
  take(*a);
  // r sits on m-1 and is named three times, q sits on m-4, and "nobody" is nowhere. The sender
  // names itself as well and gets its copy directly, without the link.
  send(*a, R"({"type":"group","targets":["r","q","r","nobody","a","r"],"data":8})");
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(link->sent[0].node, "m-1");
  EXPECT_EQ(link->sent[0].to, "r,r,r");
  EXPECT_EQ(link->sent[1].node, "m-4");
  EXPECT_EQ(link->sent[1].to, "q");
  EXPECT_EQ(link->sent[1].bytes, R"({"type":"data","from":"a","data":8})");
  EXPECT_EQ(take(*a), std::vector<std::string>{R"({"type":"data","from":"a","data":8})"});

  // Inbound from another hub: only a client filed under (wallet, to) gets it.
  using Targets = std::vector<std::string_view>;
  link->handlers.deliver("W", Targets{"a"}, std::make_shared<const std::string>("bytes"));
  link->handlers.deliver("X", Targets{"a"}, std::make_shared<const std::string>("wrong wallet"));
  link->handlers.deliver("W", Targets{"s"}, std::make_shared<const std::string>("wrong target"));
  EXPECT_EQ(take(*a), std::vector<std::string>{"bytes"});
  EXPECT_TRUE(take(*stranger).empty());
  // Repeats are delivered again, so a target named twice in a group gets two copies whichever hub
  // it is on.
  link->handlers.deliver("W", Targets{"a", "nobody", "a"}, std::make_shared<const std::string>("twice"));
  EXPECT_EQ(take(*a), (std::vector<std::string>{"twice", "twice"}));
}

TEST_F(ClusterHubTest, TheLaterRegistrationWinsAndEachHubClosesOnlyItsOwn)
{
  auto a = registered("a", "W");
  const std::int64_t at = atOf(a->since);
  struct Case
  {
    std::int64_t remoteAt;
    std::string node;
    bool closesLocal;
  };
  // The later time wins, and on a tie the higher hub key does. This hub is "m-self": "m-a" sorts
  // before it and loses the tie, "m-z" sorts after it and wins.
  const std::vector<Case> cases{
      {at - 1, "m-z", false}, // older elsewhere: the other hub closes its own
      {at, "m-a", false},     // same time, lower hub key
      {at, "m-z", true},      // same time, higher hub key
      {at + 1, "m-a", true},  // newer elsewhere
  };
  for (const auto& c : cases)
  {
    auto local = registered("dup", "W");
    // The time given at registration can lie past the clock's, as the end of this test shows, so
    // it is pinned here to make the one-millisecond steps in the table exact.
    local->since = std::chrono::system_clock::time_point(std::chrono::milliseconds(at));
    link->handlers.remoteDevices("W", c.node, {device("dup", "W", c.remoteAt)});
    EXPECT_EQ(local->isDone(), c.closesLocal) << c.remoteAt << " " << c.node;
    if (local->isDone())
    {
      // 1000 is the WebSocket code for a normal closure; closing all clients at once uses 1001
      // instead.
      EXPECT_EQ(local->closeCode(), 1000);
    }
    // Takes the remote "dup" away again, so that the next case registers with no other holder
    // known.
    link->handlers.nodeGone(c.node);
    hub->Remove(*local);
  }

  // Registering an identifier another hub holds, even with a clock behind
  // that hub's, makes this registration the later one.
  link->handlers.remoteDevices("W", "m-1", {device("late", "W", at + 60000)});
  // The remote registration is a minute ahead of the fixed clock. The new one is given a time past
  // it; with the plain clock time it would count as the older one and this client would be closed.
  auto late = registered("late", "W");
  EXPECT_GT(atOf(late->since), at + 60000);
  EXPECT_FALSE(late->isDone());
}

// Another hub's enrolment reaches this hub's clients of that wallet only,
// and an older snapshot arriving late does not replace a newer one.
TEST_F(ClusterHubTest, RemoteRosterChangesReachTheirWalletOnly)
{
  auto a = registered("a", "W");
  auto x = registered("x", "X");
  // The leading number orders the snapshots. The second one, with pk-old, has 1 against the 2
  // already seen, so it is ignored and the client is left with pk-r.
  link->rosters["W"] = {2, {mesh::Peer{"r", "", "", "pk-r", "100.100.0.1", "", 1}}};
  link->handlers.peersChanged("W");
  link->rosters["W"] = {1, {mesh::Peer{"r", "", "", "pk-old", "100.100.0.1", "", 1}}};
  link->handlers.peersChanged("W");
  link->handlers.peersChanged("X"); // a change this hub has no roster for yet
  link->handlers.peersChanged("Nobody");
  auto got = take(*a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0]).at("peers").at(0).at("publicKey"), "pk-r");
  EXPECT_TRUE(x->drain().empty());
}

TEST_F(ClusterHubTest, DrainClosesEveryClientGoingAway)
{
  auto a = registered("a", "W");
  auto b = registered("b", "X");
  hub->closeAll();
  EXPECT_TRUE(a->isDone());
  EXPECT_TRUE(b->isDone());
  // 1001 is the WebSocket code for "going away", which tells a client that the server is leaving
  // and not that the client did something wrong.
  EXPECT_EQ(a->closeCode(), 1001);
  EXPECT_EQ(b->closeCode(), 1001);

  // An enrolment error from the link reaches the client as an error.
  auto c = registered("c", "W");
  send(*c, R"({"type":"enroll","publicKey":"k"})");
  // The link's error text is passed on unchanged, and neither "enrolled" nor a roster comes with
  // it.
  EXPECT_EQ(take(*c), std::vector<std::string>{R"({"type":"error","message":"mesh: unavailable: test"})"});
}

} // namespace
} // namespace hub::signaling
