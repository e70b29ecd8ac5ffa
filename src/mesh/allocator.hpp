#pragma once
// Overlay addresses from one prefix: one per key, the same for the same key,
// ascending, never given back.

#include "common/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hub::mesh {

class Allocator
{
public:
  /// Parses `cidr` and clears its host bits. Error: "mesh: bad cidr %q: %w".
  static common::Result<std::unique_ptr<Allocator>> NewAllocator(std::string_view cidr);

  /// The key's address. Error: "mesh: address pool %s exhausted" (masked prefix).
  /// Any thread.
  common::Result<boost::asio::ip::address> Allocate(const std::string& key);

  // (private state is the implementer's: mutex, prefix, next, byKey, used)
};

} // namespace hub::mesh
