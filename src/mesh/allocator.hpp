#pragma once
// Overlay addresses from one prefix: one per key, the same for the same key,
// ascending, never given back.

#include "common/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace hub::mesh {

/// An address in its standard text form: dotted decimal for IPv4, RFC 5952
/// compressed lower-case for IPv6 (mixed notation only for IPv4-mapped ones).
std::string addressText(const boost::asio::ip::address& a);

class Allocator
{
public:
  friend common::Result<std::unique_ptr<Allocator>> NewAllocator(std::string_view cidr);

  /// The key's address. Error: "mesh: address pool {masked prefix} exhausted".
  /// Any thread.
  common::Result<boost::asio::ip::address> Allocate(const std::string& key);

  /// The masked prefix in CIDR notation, e.g. "100.100.0.0/16".
  std::string prefixText() const;

  /// Addresses still to hand out: the prefix less its network address and
  /// those taken. A double, as an IPv6 pool's count does not fit 64 bits.
  /// Any thread.
  double remaining() const;

  /// The prefix's network address: the one before the first handed out.
  boost::asio::ip::address network() const { return toAddress(network_); }

  /// Whether `a` lies inside the prefix (its network address included).
  bool contains(const boost::asio::ip::address& a) const noexcept;

  /// The address that follows `a` in the order Allocate hands them out
  /// (the first one after the network address), or nullopt past the last one
  /// and for an address outside the prefix. For a roster that claims its
  /// addresses elsewhere, such as the cluster's shared store, in this order.
  /// Reads no state: any thread.
  std::optional<boost::asio::ip::address> after(const boost::asio::ip::address& a) const;

  /// "mesh: address pool {prefix} exhausted", the error Allocate gives.
  common::Error exhausted() const;

private:
  // An address as its number in network order; IPv4 uses the first 4 bytes.
  // `valid` false is the invalid address that adding one past all-ones gives.
  struct Addr
  {
    std::array<std::uint8_t, 16> bytes{};
    bool valid = false;
    bool operator==(const Addr&) const = default;
  };
  struct AddrHash
  {
    std::size_t operator()(const Addr& a) const noexcept
    {
      std::uint64_t hi;
      std::uint64_t lo;
      std::memcpy(&hi, a.bytes.data(), 8);
      std::memcpy(&lo, a.bytes.data() + 8, 8);
      return std::hash<std::uint64_t>{}(hi * 0x9E3779B97F4A7C15ull ^ lo);
    }
  };

  Allocator(bool v6, Addr network, unsigned bits);

  std::optional<Addr> fromAddress(const boost::asio::ip::address& a) const noexcept;

  std::size_t width() const noexcept { return v6_ ? 16 : 4; }
  bool contains(const Addr& a) const noexcept;
  Addr plusOne(Addr a) const noexcept;
  boost::asio::ip::address toAddress(const Addr& a) const;

  mutable std::mutex mu_;
  const bool v6_;
  const Addr network_; // host bits cleared
  const unsigned bits_;
  Addr next_;
  std::unordered_map<std::string, boost::asio::ip::address> byKey_;
  std::unordered_set<Addr, AddrHash> used_;
};

/// Parses `cidr` and clears its host bits. Error: "mesh: bad cidr {quoted cidr}: {cause}".
/// Accepted: an IPv4 or IPv6 address without zone, "/", a decimal length
/// without sign or leading zero, no larger than the family's width.
common::Result<std::unique_ptr<Allocator>> NewAllocator(std::string_view cidr);

} // namespace hub::mesh
