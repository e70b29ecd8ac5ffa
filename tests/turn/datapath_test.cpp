// The relay's data path must not allocate per packet: count every heap
// allocation made off the test's own thread while packets flow.

#include "turn_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
std::atomic<std::size_t> gRelayAllocations{0};
std::thread::id gTestThread;
} // namespace

void* operator new(std::size_t n)
{
  if (std::this_thread::get_id() != gTestThread)
    gRelayAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
  std::free(p);
}

namespace {

using namespace turntest;
using M = stun::Method;

class DataPath : public ::testing::TestWithParam<bool>
{};

TEST_P(DataPath, NoHeapAllocationPerPacket)
{
  gTestThread = std::this_thread::get_id();
  Relay relay;
  ASSERT_TRUE(relay.server);
  TurnClient c(relay.port, GetParam());
  const std::size_t atStart = gRelayAllocations.load();
  const auto relayed = c.allocate();
  // The counter does see the relay's threads: an allocation allocates.
  ASSERT_GT(gRelayAllocations.load(), atStart);
  const udp::endpoint relayedLocal(boost::asio::ip::make_address("127.0.0.1"), relayed.port());
  Peer peer, other;
  ASSERT_EQ(errorOf(c.request(M::ChannelBind,
                              [&](stun::Builder& b) {
                                b.addU32(stun::attr::ChannelNumber, 0x4000u << 16);
                                b.addXorAddress(stun::attr::XorPeerAddress, peer.endpoint());
                              })),
            std::nullopt);
  ASSERT_EQ(errorOf(c.request(
                M::CreatePermission,
                [&](stun::Builder& b) { b.addXorAddress(stun::attr::XorPeerAddress, other.endpoint()); })),
            std::nullopt);
  const Bytes payload(160, 0x5a);
  const Bytes send = c.build(
      M::Send, stun::Class::Indication,
      [&](stun::Builder& b) {
        b.addXorAddress(stun::attr::XorPeerAddress, other.endpoint());
        b.add(stun::attr::Data, payload);
      },
      false);

  // Both directions, channels and indications, one packet at a time.
  auto roundTrips = [&](int n) {
    for (int i = 0; i < n; ++i)
    {
      c.sendChannelData(0x4000, payload);
      ASSERT_TRUE(peer.recv());
      peer.sendTo(relayedLocal, payload);
      ASSERT_TRUE(c.recv());
      c.sendRaw(send);
      ASSERT_TRUE(other.recv());
      other.sendTo(relayedLocal, payload);
      ASSERT_TRUE(c.recv());
    }
  };
  roundTrips(200); // warm the per-thread caches
  const std::size_t before = gRelayAllocations.load();
  constexpr int rounds = 1000;
  roundTrips(rounds);
  const std::size_t made = gRelayAllocations.load() - before;
  // 4000 packets: a stray allocation or two from the I/O machinery is
  // tolerable, one per packet is not.
  EXPECT_LT(made, std::size_t{rounds / 20}) << made << " allocations for " << 4 * rounds << " packets";
}

INSTANTIATE_TEST_SUITE_P(Transports, DataPath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tcp" : "Udp"; });

} // namespace
