#pragma once
// Which peers the relay refuses to reach: addresses that lead back into the
// relay's own host or its link, however they are spelled.

#include <boost/asio/ip/address.hpp>

namespace hub::ice::relay {

/// True when `peer` is unspecified, loopback (unless `allowLoopback`),
/// link-local, multicast or broadcast, including IPv4 addresses written as
/// IPv4-mapped, IPv4-compatible or NAT64 IPv6.
bool deniedPeer(const boost::asio::ip::address& peer, bool allowLoopback) noexcept;

} // namespace hub::ice::relay
