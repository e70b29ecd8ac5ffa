#pragma once
// Which peers the relay refuses to reach: addresses that lead back into the
// relay's own host, its link or the private networks behind it, however they
// are spelled.

#include "common/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::turn {

/// An address range: the address with its host bits cleared, and the
/// prefix length. IPv4 ranges hold IPv4 addresses only.
struct Prefix
{
  boost::asio::ip::address net;
  int bits = 0;

  bool contains(const boost::asio::ip::address& a) const noexcept;
  std::string text() const;
};

/// "10.0.0.0/8", "fc00::/7" or a bare address (a /32 or /128). Error:
/// "invalid CIDR {quoted text}".
common::Result<Prefix> parsePrefix(std::string_view text);

/// True when `peer` is unspecified, loopback (unless `allowLoopback`),
/// link-local, multicast or broadcast, including IPv4 addresses written as
/// IPv4-mapped, IPv4-compatible or NAT64 IPv6.
bool deniedPeer(const boost::asio::ip::address& peer, bool allowLoopback) noexcept;

/// The IPv4 address an IPv6 address stands for (mapped, compatible,
/// translated, NAT64 forms), else the address itself.
boost::asio::ip::address unwrapV4(const boost::asio::ip::address& a) noexcept;

/// The relay's whole peer policy, fixed at start-up.
///
/// In order: unspecified, multicast and broadcast are always refused; a range
/// the operator allowed is reached; the relay's own public IP is reached only
/// at ports that are live relayed addresses of this relay (relay to relay is
/// how two relay-only browsers talk); the range the public IP itself lies in
/// is reached when that range would otherwise be denied (a relay on a private
/// network or on loopback); the denied ranges are refused; the rest is
/// reached.
class PeerPolicy
{
public:
  PeerPolicy(boost::asio::ip::address publicIP, std::vector<Prefix> allowed);

  /// `livePort` answers whether a port of the public IP is a live relayed
  /// address. Any thread.
  bool permits(const boost::asio::ip::address& peer, std::uint16_t port,
               const std::function<bool(std::uint16_t)>& livePort) const;

  /// One line for the start-up log.
  std::string describe() const;

  /// The ranges refused by default.
  static const std::vector<Prefix>& deniedRanges();

private:
  boost::asio::ip::address publicIP_;
  std::vector<Prefix> allowed_;
  std::vector<Prefix> ownRanges_; // denied ranges that hold the public IP
};

} // namespace hub::turn
