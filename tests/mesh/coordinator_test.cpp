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
    auto r = c->Enroll(id, name, role, key, endpoint);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.has_value() ? *r : Peer{};
  }

  std::vector<Peer> sortedPeers() const
  {
    auto v = c->Peers();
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
  EXPECT_TRUE(c->Peers().empty());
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
  auto all = c->Peers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(json(all[0]), json(p));
}

TEST_F(CoordinatorTest, RecordsAccumulateAndAreNeverRemoved)
{
  enroll("dev1", "A", "r", "k1", "");
  // An empty key fails and consumes nothing.
  auto bad = c->Enroll("dev1", "A", "r", "", "ep");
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
  ASSERT_TRUE((*c)->Enroll("a", "", "", "k1", "").has_value());
  auto full = (*c)->Enroll("b", "", "", "k2", "");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "mesh: address pool 10.9.9.8/31 exhausted");
  EXPECT_EQ((*c)->Peers().size(), 1u);
  // A known key still enrolls after exhaustion.
  auto again = (*c)->Enroll("b", "B", "", "k1", "");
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
  auto p = (*c)->Enroll("a", "", "", "k", "");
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
          auto shared = c->Enroll("id" + std::to_string(t), "n", "r", "shared" + std::to_string(i), "");
          auto own = c->Enroll("id" + std::to_string(t), "n", "r",
                               "own" + std::to_string(t) + "-" + std::to_string(i), "");
          if (shared.has_value())
            ips[t].push_back(shared->MeshIP);
          if (own.has_value())
            ips[t].push_back(own->MeshIP);
          if (i % 16 == 0)
            (void)c->Peers(); // readers in between the writers
        }
      });
  }
  for (int t = 1; t < threadCount; ++t)
    for (int i = 0; i < rounds; ++i)
      ASSERT_EQ(ips[t][2 * static_cast<std::size_t>(i)], ips[0][2 * static_cast<std::size_t>(i)]);
  auto peers = c->Peers();
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(rounds + threadCount * rounds));
  std::set<std::string> distinct;
  for (const auto& p : peers)
    distinct.insert(p.MeshIP);
  EXPECT_EQ(distinct.size(), peers.size()); // no address under two keys
  // Addresses form one dense run from .1: nothing consumed twice or skipped.
  EXPECT_TRUE(distinct.count("100.100.0.1"));
  auto e = c->Enroll("x", "", "", "after", "");
  ASSERT_TRUE(e.has_value());
  const std::size_t n = peers.size() + 1;
  EXPECT_EQ(e->MeshIP, "100.100." + std::to_string(n / 256) + "." + std::to_string(n % 256));
}
