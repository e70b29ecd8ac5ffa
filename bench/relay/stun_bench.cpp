// The relay's per-packet work without sockets: decoding a request, checking
// its integrity, and framing a relayed datagram as a Data indication.

#include "turn/options.hpp"
#include "turn/stun.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using namespace hub::turn;

// Order matters here: the integrity value covers the attributes added before it, and the
// fingerprint has to be the last attribute, so anything new goes above both.
std::vector<std::uint8_t> signedRequest(const Key& key)
{
  std::array<std::uint8_t, 512> buf;
  stun::Builder b(buf, stun::messageType(stun::Method::ChannelBind, stun::Class::Request),
                  stun::TransactionId{1, 2, 3});
  // The channel number sits in the upper 16 bits of the value and the lower 16 stay zero: 0x4000
  // becomes 0x40000000.
  b.addU32(stun::attr::ChannelNumber, 0x4000u << 16);
  b.addXorAddress(stun::attr::XorPeerAddress, {boost::asio::ip::make_address("198.51.100.7"), 40000});
  b.addText(stun::attr::Username, "1797400000:wallet");
  b.addText(stun::attr::Realm, "quillbrook");
  b.addText(stun::attr::Nonce, "00000000693f1e2c0123456789abcdef01234567");
  b.addIntegrity(key);
  b.addFingerprint();
  // Copied out because the builder writes into buf, which ends with this call.
  return {b.bytes().begin(), b.bytes().end()};
}

void BM_ParseRequest(benchmark::State& state)
{
  // Built before the loop, so signing stays out of the timing.
  const auto msg = signedRequest(longTermKey("u", "r", "p"));
  for (auto _ : state)
  {
    auto m = stun::Message::parse(msg);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseRequest);

void BM_VerifyIntegrity(benchmark::State& state)
{
  // The same key signs and verifies; a different one would time a mismatch instead.
  const Key key = longTermKey("u", "r", "p");
  const auto msg = signedRequest(key);
  const auto m = stun::Message::parse(msg);
  for (auto _ : state)
    benchmark::DoNotOptimize(m->verifyIntegrity(key));
}
BENCHMARK(BM_VerifyIntegrity);

void BM_FrameDataIndication(benchmark::State& state)
{
  // Headroom for the longest prefix, then up to 1500 payload bytes; range(0) must not exceed that.
  std::vector<std::uint8_t> buf(stun::maxDataIndicationPrefix + 1500);
  const boost::asio::ip::udp::endpoint peer(boost::asio::ip::make_address("198.51.100.7"), 40000);
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
  {
    auto* start = stun::writeDataIndicationPrefix(buf.data() + stun::maxDataIndicationPrefix, n,
                                                  stun::TransactionId{}, peer);
    benchmark::DoNotOptimize(start);
  }
}
BENCHMARK(BM_FrameDataIndication)->Arg(100)->Arg(1200);

} // namespace
