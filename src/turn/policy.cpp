/*
 * Decides which peer addresses the relay may reach. Text ranges become a Prefix with its host bits
 * cleared, and PeerPolicy sorts them at construction into what the operator allowed and which
 * denied ranges hold the public IP. permits() then unwraps the peer to its IPv4 form where it has
 * one and applies the rules in a fixed order, where the first match decides. deniedPeer() is the
 * narrower test: it does not refuse private networks, which only deniedRanges() covers.
 */
#include "turn/policy.hpp"

#include "common/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace hub::turn {

namespace ip = boost::asio::ip;

namespace {

bool deniedV4(std::uint32_t a, bool allowLoopback) noexcept
{
  const auto in = [a](std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. For 8 bits
    // the mask is 0xFF000000.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0x00000000, 8) || in(0xA9FE0000, 16) || in(0xE0000000, 4) || a == 0xFFFFFFFF)
    return true;
  return in(0x7F000000, 8) && !allowLoopback;
}

// Forms that carry an IPv4 address in the last 32 bits: mapped
// (::ffff:0:0/96), compatible (::/96, which also holds :: and ::1),
// translated (::ffff:0:0:0/96) and NAT64 (64:ff9b::/96). A stack or gateway
// may deliver any of them to the IPv4 address inside.
bool carriesV4(const ip::address_v6::bytes_type& b) noexcept
{
  const auto prefixIs = [&b](std::initializer_list<std::uint8_t> p) {
    // Compares only the 12 bytes listed; the last 4 are the IPv4 address.
    return std::equal(p.begin(), p.end(), b.begin());
  };
  return prefixIs({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
         prefixIs({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
         prefixIs({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}) ||
         prefixIs({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0});
}

ip::address clearHostBits(const ip::address& a, int bits)
{
  if (a.is_v4())
  {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return ip::address_v4(a.to_v4().to_uint() & mask);
  }
  auto b = a.to_v6().to_bytes();
  for (int i = 0; i < 16; ++i)
  {
    // How many leading bits of byte i belong to the network. For /10, byte 0 keeps 8, byte 1 keeps
    // 2 and the rest keep 0.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    // The low byte of the shifted value is the mask: keep = 2 gives 0x3FC0, so 0xC0; keep = 8
    // gives 0xFF and keep = 0 gives 0.
    b[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  return ip::address_v6(b);
}

Prefix must(std::string_view text)
{
  return parsePrefix(text).value();
}

} // namespace

bool Prefix::contains(const ip::address& a) const noexcept
{
  if (a.is_v4() != net.is_v4())
    return false;
  return clearHostBits(a, bits) == net;
}

std::string Prefix::text() const
{
  return fmt::format("{}/{}", net.to_string(), bits);
}

common::Result<Prefix> parsePrefix(std::string_view text)
{
  const auto bad = [text] { return common::Error(fmt::format("invalid CIDR {}", common::quote(text))); };
  const auto slash = text.find('/');
  const std::string addrText(text.substr(0, slash));
  // A scope id is refused, because clearHostBits rebuilds the address from its bytes and would
  // silently drop it.
  if (addrText.find('%') != std::string::npos)
    return bad();
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(addrText, ec);
  if (ec)
    return bad();
  const int max = addr.is_v4() ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos)
  {
    const std::string_view b = text.substr(slash + 1);
    const auto [end, err] = std::from_chars(b.data(), b.data() + b.size(), bits);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // rejects "8x". It also accepts a minus sign, hence the test for negative bits.
    if (b.empty() || err != std::errc{} || end != b.data() + b.size() || bits < 0 || bits > max)
      return bad();
  }
  return Prefix{clearHostBits(addr, bits), bits};
}

ip::address unwrapV4(const ip::address& a) noexcept
{
  if (!a.is_v6())
    return a;
  const auto b = a.to_v6().to_bytes();
  // :: and ::1 are IPv6's own unspecified and loopback, not 0.0.0.0 and 0.0.0.1.
  if (!carriesV4(b) || a.to_v6().is_loopback() || a.to_v6().is_unspecified())
    return a;
  return ip::address_v4({b[12], b[13], b[14], b[15]});
}

bool deniedPeer(const ip::address& peer, bool allowLoopback) noexcept
{
  const ip::address a = unwrapV4(peer);
  if (a.is_v4())
    return deniedV4(a.to_v4().to_uint(), allowLoopback);
  const auto v6 = a.to_v6();
  if (v6.is_loopback())
    return !allowLoopback;
  if (v6.is_unspecified())
    return true;
  const auto b = v6.to_bytes();
  if (carriesV4(b)) // ::/96 leftovers such as ::2
    return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // fe80::/10
    return true;
  return b[0] == 0xff; // ff00::/8
}

const std::vector<Prefix>& PeerPolicy::deniedRanges()
{
  static const std::vector<Prefix> ranges = {
      must("0.0.0.0/8"),      must("10.0.0.0/8"),    must("100.64.0.0/10"), must("127.0.0.0/8"),
      must("169.254.0.0/16"), must("172.16.0.0/12"), must("192.0.0.0/24"),  must("192.168.0.0/16"),
      must("198.18.0.0/15"),  must("::1/128"),       must("fc00::/7"),      must("fe80::/10"),
  };
  return ranges;
}

PeerPolicy::PeerPolicy(ip::address publicIP, std::vector<Prefix> allowed)
    : publicIP_(unwrapV4(publicIP)), allowed_(std::move(allowed))
{
  for (const auto& p : deniedRanges())
    if (p.contains(publicIP_))
      ownRanges_.push_back(p);
}

bool PeerPolicy::permits(const ip::address& peer, std::uint16_t port,
                         const std::function<bool(std::uint16_t)>& livePort) const
{
  const ip::address a = unwrapV4(peer);
  if (a.is_unspecified() || a.is_multicast() || (a.is_v4() && a.to_v4() == ip::address_v4::broadcast()))
    return false;
  for (const auto& p : allowed_)
    if (p.contains(a))
      return true;
  // Must come before ownRanges_, which holds this address too whenever it is not empty and would
  // open every port on it. Without a livePort callback the answer is no.
  if (a == publicIP_)
    return livePort && livePort(port);
  // These ranges are copies from deniedRanges(), so they have to be tried before that list.
  for (const auto& p : ownRanges_)
    if (p.contains(a))
      return true;
  for (const auto& p : deniedRanges())
    if (p.contains(a))
      return false;
  return !deniedPeer(a, false);
}

std::string PeerPolicy::describe() const
{
  std::string denied;
  for (const auto& p : deniedRanges())
  {
    // A range that holds the public IP is listed as allowed below, matching the order in
    // permits().
    if (std::find_if(ownRanges_.begin(), ownRanges_.end(),
                     [&](const Prefix& o) { return o.net == p.net && o.bits == p.bits; }) != ownRanges_.end())
      continue;
    denied += denied.empty() ? p.text() : " " + p.text();
  }
  std::string allowed;
  for (const auto& p : ownRanges_)
    allowed += (allowed.empty() ? "" : " ") + p.text();
  for (const auto& p : allowed_)
    allowed += (allowed.empty() ? "" : " ") + p.text();
  return fmt::format("denies {} and multicast; {} only at its live relayed ports; allows {}", denied,
                     publicIP_.to_string(), allowed.empty() ? std::string("nothing more") : allowed);
}

} // namespace hub::turn
