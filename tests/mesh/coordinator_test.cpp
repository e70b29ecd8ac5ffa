#include "mesh/coordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

using hub::mesh::Coordinator;
using hub::mesh::NewCoordinator;
using hub::mesh::Peer;

namespace {

struct Fixture : ::testing::Test
{
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1700000000);
  std::unique_ptr<Coordinator> c;

  void SetUp() override
  {
    auto r = NewCoordinator("100.100.0.0/16", [n = now] { return n->load(); });
    ASSERT_TRUE(r.has_value());
    c = std::move(*r);
  }

  Peer enroll(const std::string& id, const std::string& name, const std::string& role, const std::string& key,
              const std::string& endpoint)
  {
    auto r = c->Enroll("W", id, name, role, key, endpoint);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.has_value() ? *r : Peer{};
  }

  std::vector<Peer> sortedPeers() const
  {
    auto v = c->Peers("W").peers;
    std::sort(v.begin(), v.end(), [](const Peer& a, const Peer& b) { return a.MeshIP < b.MeshIP; });
    return v;
  }
};

std::string json(const Peer& p)
{
  hub::common::JsonWriter w;
  writeJson(w, p);
  return w.take();
}

} // namespace

using CoordinatorTest = Fixture;

TEST_F(CoordinatorTest, FirstEnrolmentAndItsJson)
{
  EXPECT_EQ(c->CIDR(), "100.100.0.0/16");
  EXPECT_TRUE(c->Peers("W").peers.empty());
  EXPECT_EQ(c->Peers("W").version, 0u);
  Peer p = enroll("dev1", "Desk", "device", "pk<1>", "");
  EXPECT_EQ(json(p), R"({"id":"dev1","name":"Desk","role":"device","publicKey":"pk\u003c1\u003e",)"
                     R"("meshIP":"100.100.0.1","lastSeen":1700000000})");
  p.Endpoint = "203.0.113.5:51820";
  p.ID = p.Name = p.Role = "";
  EXPECT_EQ(json(p), R"({"id":"","name":"","role":"","publicKey":"pk\u003c1\u003e",)"
                     R"("meshIP":"100.100.0.1","endpoint":"203.0.113.5:51820","lastSeen":1700000000})");
}

TEST_F(CoordinatorTest, ReEnrolmentOverwriteRules)
{
  enroll("dev1", "Desk", "device", "pk", "1.2.3.4:5");
  *now += 30;
  // Same client, no endpoint: the old endpoint stays, lastSeen moves.
  Peer p = enroll("dev1", "Desk", "device", "pk", "");
  EXPECT_EQ(p.MeshIP, "100.100.0.1");
  EXPECT_EQ(p.Endpoint, "1.2.3.4:5");
  EXPECT_EQ(p.LastSeen, 1700000030);
  // Another client with the same key: id/name/role always overwritten, even when empty.
  p = enroll("dev2", "", "", "pk", "6.7.8.9:10");
  EXPECT_EQ(p.ID, "dev2");
  EXPECT_EQ(p.Name, "");
  EXPECT_EQ(p.Role, "");
  EXPECT_EQ(p.Endpoint, "6.7.8.9:10");
  EXPECT_EQ(p.MeshIP, "100.100.0.1");
  EXPECT_EQ(p.PublicKey, "pk");
  auto all = c->Peers("W").peers;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(json(all[0]), json(p));
}

TEST_F(CoordinatorTest, RecordsAccumulateAndAreNeverRemoved)
{
  enroll("dev1", "A", "r", "k1", "");
  // An empty key fails and consumes nothing.
  auto bad = c->Enroll("W", "dev1", "A", "r", "", "ep");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "mesh: empty public key");
  // One client, a second key: a second record; the first one stays.
  enroll("dev1", "A", "r", "k2", "");
  enroll("dev3", "C", "r", "k3", "");
  auto peers = sortedPeers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].PublicKey, "k1");
  EXPECT_EQ(peers[1].MeshIP, "100.100.0.2");
  EXPECT_EQ(peers[1].ID, "dev1");
  EXPECT_EQ(peers[2].MeshIP, "100.100.0.3");
  // Copies: changing one does not touch the roster.
  peers[0].Name = "changed";
  EXPECT_EQ(sortedPeers()[0].Name, "A");
}

TEST(Coordinator, ErrorsPassThroughUnchanged)
{
  auto bad = NewCoordinator("100.100.0.0/40");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "mesh: bad cidr \"100.100.0.0/40\": prefix length 40 too large for IPv4");
  EXPECT_NE(bad.error().cause(), nullptr);

  auto c = NewCoordinator("10.9.9.9/31");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->CIDR(), "10.9.9.9/31"); // as given, not normalised
  ASSERT_TRUE((*c)->Enroll("W", "a", "", "", "k1", "").has_value());
  auto full = (*c)->Enroll("W", "b", "", "", "k2", "");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "mesh: address pool 10.9.9.8/31 exhausted");
  EXPECT_EQ((*c)->Peers("W").peers.size(), 1u);
  // The pool is per wallet: another wallet still has its address.
  auto other = (*c)->Enroll("V", "b", "", "", "k2", "");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->MeshIP, "10.9.9.9");
  // A known key still enrolls after exhaustion.
  auto again = (*c)->Enroll("W", "b", "B", "", "k1", "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->MeshIP, "10.9.9.9");
  EXPECT_EQ(again->ID, "b");
}

TEST(Coordinator, RealClockGivesCurrentUnixSeconds)
{
  auto c = NewCoordinator("100.100.0.0/16");
  ASSERT_TRUE(c.has_value());
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto p = (*c)->Enroll("W", "a", "", "", "k", "");
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(p.has_value());
  EXPECT_GE(p->LastSeen, before);
  EXPECT_LE(p->LastSeen, after);
}

TEST_F(CoordinatorTest, ConcurrentEnrolmentsOfOneNewKey)
{
  constexpr int threadCount = 8;
  constexpr int rounds = 200;
  std::vector<std::string> ips[threadCount];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < threadCount; ++t)
      threads.emplace_back([this, t, &ips] {
        for (int i = 0; i < rounds; ++i)
        {
          // Every thread races on the same new key each round, and also
          // enrols a key of its own to interleave with the others.
          auto shared = c->Enroll("W", "id" + std::to_string(t), "n", "r", "shared" + std::to_string(i), "");
          auto own = c->Enroll("W", "id" + std::to_string(t), "n", "r",
                               "own" + std::to_string(t) + "-" + std::to_string(i), "");
          // Every round's wallet is new: all threads race to make its overlay.
          auto first = c->Enroll("fresh" + std::to_string(i), "id", "", "", "k" + std::to_string(t), "");
          if (shared.has_value())
            ips[t].push_back(shared->MeshIP);
          if (own.has_value())
            ips[t].push_back(own->MeshIP);
          if (!first.has_value())
            ADD_FAILURE() << first.error().text();
          if (i % 16 == 0)
            (void)c->Peers("W"); // readers in between the writers
        }
      });
  }
  for (int t = 1; t < threadCount; ++t)
    for (int i = 0; i < rounds; ++i)
      ASSERT_EQ(ips[t][2 * static_cast<std::size_t>(i)], ips[0][2 * static_cast<std::size_t>(i)]);
  auto peers = c->Peers("W").peers;
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(rounds + threadCount * rounds));
  // No reservation leaked from an overlay that lost the race to be made.
  EXPECT_EQ(c->peerCount(), peers.size() + static_cast<std::size_t>(rounds * threadCount));
  EXPECT_EQ(c->walletCount(), static_cast<std::size_t>(rounds + 1));
  for (int i = 0; i < rounds; ++i)
  {
    std::set<std::string> fresh;
    for (const auto& p : c->Peers("fresh" + std::to_string(i)).peers)
      fresh.insert(p.MeshIP);
    ASSERT_EQ(fresh.size(), static_cast<std::size_t>(threadCount));
    EXPECT_EQ(*fresh.begin(), "100.100.0.1");
  }
  std::set<std::string> distinct;
  for (const auto& p : peers)
    distinct.insert(p.MeshIP);
  EXPECT_EQ(distinct.size(), peers.size()); // no address under two keys
  // Addresses form one dense run from .1: nothing consumed twice or skipped.
  EXPECT_TRUE(distinct.count("100.100.0.1"));
  auto e = c->Enroll("W", "x", "", "", "after", "");
  ASSERT_TRUE(e.has_value());
  const std::size_t n = peers.size() + 1;
  EXPECT_EQ(e->MeshIP, "100.100." + std::to_string(n / 256) + "." + std::to_string(n % 256));
}

TEST_F(CoordinatorTest, EachWalletIsItsOwnOverlay)
{
  enroll("w1", "Desk", "device", "shared-key", "198.51.100.1:1");
  enroll("w2", "Desk", "device", "w-only", "");
  // The same key in another wallet: a record of its own, its wallet's first
  // address, and the first wallet's record untouched.
  auto v = c->Enroll("V", "intruder", "", "", "shared-key", "203.0.113.66:6");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->MeshIP, "100.100.0.1");
  EXPECT_EQ(v->ID, "intruder");
  auto w = sortedPeers();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].ID, "w1");
  EXPECT_EQ(w[0].Endpoint, "198.51.100.1:1");
  // Each roster is its wallet's alone.
  auto roster = c->Peers("V");
  ASSERT_EQ(roster.peers.size(), 1u);
  EXPECT_EQ(json(roster.peers[0]), json(*v));
  EXPECT_TRUE(c->Peers("nobody").peers.empty());
  EXPECT_EQ(c->peerCount(), 3u);
  EXPECT_EQ(c->walletCount(), 2u);
  // Roster versions grow with each change of that wallet only.
  const auto before = c->Peers("W").version;
  (void)c->Enroll("V", "intruder", "", "", "second", "");
  EXPECT_EQ(c->Peers("W").version, before);
  EXPECT_EQ(c->Peers("V").version, 2u);
  // Records come in address order.
  auto vs = c->Peers("V").peers;
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[1].MeshIP, "100.100.0.2");
}

TEST(Coordinator, RefusalsChangeNothing)
{
  auto made = NewCoordinator(
      "100.100.0.0/16", [] { return std::int64_t{1}; }, 3);
  ASSERT_TRUE(made.has_value());
  Coordinator& c = **made;
  const std::string kib(1024, 'k');
  ASSERT_TRUE(c.Enroll("W", "a", "", "", kib, std::string(1024, 'e')).has_value());
  ASSERT_TRUE(c.Enroll("W", "a", "", "", "k2", "").has_value());
  ASSERT_TRUE(c.Enroll("V", "b", "", "", "k1", "").has_value());
  struct Case
  {
    std::string wallet, key, endpoint, error;
  };
  const std::vector<Case> cases = {
      {"W", "", "", "mesh: empty public key"},
      {"W", kib + "k", "", "mesh: public key longer than 1024 bytes"},
      {"W", "k9", std::string(1025, 'e'), "mesh: endpoint longer than 1024 bytes"},
      {"W", "k9", "", "mesh: peer limit of 3 reached"},
      // A new wallet at the limit: refused before its overlay is made.
      {"U", "k9", "", "mesh: peer limit of 3 reached"},
      // A known key with an oversized endpoint is refused too.
      {"V", "k1", std::string(2000, 'e'), "mesh: endpoint longer than 1024 bytes"},
  };
  for (const auto& k : cases)
  {
    auto r = c.Enroll(k.wallet, "x", "", "", k.key, k.endpoint);
    ASSERT_FALSE(r.has_value()) << k.error;
    EXPECT_EQ(r.error().text(), k.error);
  }
  EXPECT_EQ(c.peerCount(), 3u);
  EXPECT_EQ(c.walletCount(), 2u);
  EXPECT_EQ(c.addressesLeft(), 0.0);
  EXPECT_EQ(c.Peers("W").version, 2u);
  EXPECT_EQ(c.Peers("V").peers[0].ID, "b");
  // At the limit, known keys still enrol and cost nothing.
  auto again = c.Enroll("W", "a2", "", "", kib, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->MeshIP, "100.100.0.1");
  EXPECT_EQ(again->Endpoint, std::string(1024, 'e'));
  EXPECT_EQ(c.peerCount(), 3u);
}
