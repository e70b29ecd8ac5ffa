#include "ice/relay/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace hub::ice::relay {

namespace {

bool deniedV4(std::uint32_t a, bool allowLoopback) noexcept
{
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0x00000000, 8) || in(0xA9FE0000, 16) || in(0xE0000000, 4) || a == 0xFFFFFFFF)
    return true;
  return in(0x7F000000, 8) && !allowLoopback;
}

} // namespace

bool deniedPeer(const boost::asio::ip::address& peer, bool allowLoopback) noexcept
{
  if (peer.is_v4())
    return deniedV4(peer.to_v4().to_uint(), allowLoopback);

  const auto b = peer.to_v6().to_bytes();
  const auto tailV4 = [&b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  };
  const auto prefixIs = [&b](std::initializer_list<std::uint8_t> p) {
    return std::equal(p.begin(), p.end(), b.begin());
  };
  // Forms that carry an IPv4 address in the last 32 bits: mapped
  // (::ffff:0:0/96), compatible (::/96, which also holds :: and ::1),
  // translated (::ffff:0:0:0/96) and NAT64 (64:ff9b::/96). A stack or
  // gateway may deliver any of them to the IPv4 address inside.
  if (prefixIs({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      prefixIs({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      prefixIs({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}) ||
      prefixIs({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    // ::1 is IPv6 loopback, not 0.0.0.1; both are refused unless loopback is allowed.
    if (peer.to_v6().is_loopback())
      return !allowLoopback;
    return deniedV4(tailV4(), allowLoopback);
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // fe80::/10
    return true;
  return b[0] == 0xff; // ff00::/8
}

} // namespace hub::ice::relay
