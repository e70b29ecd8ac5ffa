/*
 * Parses a CIDR prefix into an address pool and hands out its addresses in ascending order, one
 * per key. NewAllocator checks the text and clears the host bits; the constructor then sets the
 * cursor one past the network address. Allocate moves that cursor forward only, with plusOne for
 * the step and contains for the end of the pool. The cursor and the used and by-key records are
 * shared state, accessed under the mutex once the pool is built.
 */
#include "mesh/allocator.hpp"

#include "common/quote.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <fmt/format.h>

#include <cmath>

namespace hub::mesh {

namespace ip = boost::asio::ip;

namespace {

// The cause attached to "mesh: bad cidr": what the prefix parser objects to.
common::Result<ip::address> parseAddress(std::string_view text)
{
  // inet_pton would take "fe80::1%eth0" as a scope id; a pool has no zone.
  if (text.find('%') != std::string_view::npos)
    return common::Error("zone not allowed in a prefix");
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec)
    return common::Error(fmt::format("bad address {}", common::quote(text)));
  return a;
}

// Boost's own network parser reads the length with atoi, so "/016" and
// "/+8" would pass; the length must be plain decimal digits.
common::Result<unsigned> parseBits(std::string_view text, unsigned width)
{
  // Three digits at most keeps the sum below from overflowing: the largest value it can reach is
  // 999, which the width check then refuses.
  bool digits = !text.empty() && text.size() <= 3;
  for (char c : text)
    digits = digits && c >= '0' && c <= '9';
  if (!digits || (text.size() > 1 && text[0] == '0'))
    return common::Error(fmt::format("bad prefix length {}", common::quote(text)));
  unsigned bits = 0;
  for (char c : text)
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  if (bits > width)
    return common::Error(
        fmt::format("prefix length {} too large for {}", bits, width == 32 ? "IPv4" : "IPv6"));
  return bits;
}

} // namespace

std::string addressText(const ip::address& a)
{
  if (a.is_v4())
    return a.to_v4().to_string();
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return "::ffff:" + ip::make_address_v4(ip::v4_mapped, v6).to_string();
  // inet_ntop writes "::1.2.3.4" for some plain IPv6 addresses; RFC 5952 only
  // keeps dotted quads for mapped ones, so compress by hand.
  const auto b = v6.to_bytes();
  std::array<unsigned, 8> w{};
  for (std::size_t i = 0; i < 8; ++i)
    w[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;)
  {
    if (w[static_cast<std::size_t>(i)] != 0)
    {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[static_cast<std::size_t>(j)] == 0)
      ++j;
    // Strictly longer, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > bestLen)
    {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0"; only runs of two or more become "::".
  if (bestLen < 2)
    bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i)
  {
    if (i == bestStart)
    {
      out += "::";
      // The loop's own increment supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':')
      out += ':';
    out += fmt::format("{:x}", w[static_cast<std::size_t>(i)]);
  }
  return out;
}

common::Result<std::unique_ptr<Allocator>> NewAllocator(std::string_view cidr)
{
  auto fail = [cidr](const common::Error& cause) {
    return common::Error::withCause(fmt::format("mesh: bad cidr {}: {}", common::quote(cidr), cause.text()),
                                    cause);
  };
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos)
    return fail(common::Error("no \"/\" in prefix"));
  auto addr = parseAddress(cidr.substr(0, slash));
  if (!addr)
    return fail(addr.error());
  const bool v6 = addr->is_v6();
  auto bits = parseBits(cidr.substr(slash + 1), v6 ? 128u : 32u);
  if (!bits)
    return fail(bits.error());

  Allocator::Addr network;
  network.valid = true;
  if (v6)
  {
    network.bytes = ip::network_v6(addr->to_v6(), static_cast<unsigned short>(*bits)).network().to_bytes();
  }
  else
  {
    const auto b = ip::network_v4(addr->to_v4(), static_cast<unsigned short>(*bits)).network().to_bytes();
    std::copy(b.begin(), b.end(), network.bytes.begin());
  }
  return std::unique_ptr<Allocator>(new Allocator(v6, network, *bits));
}

Allocator::Allocator(bool v6, Addr network, unsigned bits)
    : v6_(v6), network_(network), bits_(bits), next_(plusOne(network))
{}

// Compares the prefix bits byte by byte. An invalid address is in no pool, which is how a carry
// past all-ones ends the loop in Allocate.
bool Allocator::contains(const Addr& a) const noexcept
{
  if (!a.valid)
    return false;
  unsigned left = bits_;
  for (std::size_t i = 0; left > 0; ++i)
  {
    const unsigned take = left >= 8 ? 8 : left;
    // The cast keeps the low byte: for a /20 the third byte has take = 4, and 0xFF00 >> 4 = 0x0FF0
    // leaves 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((a.bytes[i] & mask) != (network_.bytes[i] & mask))
      return false;
    left -= take;
  }
  return true;
}

Allocator::Addr Allocator::plusOne(Addr a) const noexcept
{
  if (!a.valid)
    return a;
  for (std::size_t i = width(); i-- > 0;)
  {
    if (++a.bytes[i] != 0)
      return a;
  }
  // Carried out of the top byte: past all-ones there is no address.
  return Addr{};
}

ip::address Allocator::toAddress(const Addr& a) const
{
  if (v6_)
    return ip::address_v6(a.bytes);
  return ip::address_v4(ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
}

std::string Allocator::prefixText() const
{
  return fmt::format("{}/{}", addressText(toAddress(network_)), bits_);
}

double Allocator::remaining() const
{
  const int hostBits = static_cast<int>(width() * 8 - bits_);
  std::lock_guard lock(mu_);
  // A double, because an IPv6 pool can exceed any built-in integer; very large results are
  // therefore approximate. The 1 is the network address, which is not handed out: a /24 with 3
  // used gives 256 - 1 - 3 = 252.
  return std::ldexp(1.0, hostBits) - 1 - static_cast<double>(used_.size());
}

std::optional<Allocator::Addr> Allocator::fromAddress(const ip::address& a) const noexcept
{
  // Families must match exactly; an IPv4-mapped IPv6 address does not belong to an IPv4 pool.
  if (a.is_v6() != v6_)
    return std::nullopt;
  Addr out;
  out.valid = true;
  if (v6_)
    out.bytes = a.to_v6().to_bytes();
  else
  {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  }
  return out;
}

bool Allocator::contains(const ip::address& a) const noexcept
{
  const auto addr = fromAddress(a);
  return addr && contains(*addr);
}

// Purely arithmetic: it ignores which addresses are in use and takes no lock. It yields nothing
// for an address outside the pool or for the pool's last one.
std::optional<ip::address> Allocator::after(const ip::address& a) const
{
  const auto cur = fromAddress(a);
  if (!cur || !contains(*cur))
    return std::nullopt;
  const Addr next = plusOne(*cur);
  if (!contains(next))
    return std::nullopt;
  return toAddress(next);
}

// Allocate calls this with the mutex held, so it must not call anything that locks it, such as
// remaining().
common::Error Allocator::exhausted() const
{
  return common::Error(fmt::format("mesh: address pool {} exhausted", prefixText()));
}

common::Result<ip::address> Allocator::Allocate(const std::string& key)
{
  std::lock_guard lock(mu_);
  // A known key gets its earlier address back, even when the pool is exhausted.
  if (auto it = byKey_.find(key); it != byKey_.end())
    return it->second;
  while (contains(next_))
  {
    const Addr cur = next_;
    // Advance before the insert, so that skipping an address already in use still makes progress.
    next_ = plusOne(cur);
    if (!used_.insert(cur).second)
      continue;
    const ip::address a = toAddress(cur);
    byKey_.emplace(key, a);
    return a;
  }
  return exhausted();
}

} // namespace hub::mesh
