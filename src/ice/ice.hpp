#pragma once
// The ICE server list handed to clients and the TURN credentials in it.

#include "common/error.hpp"
#include "common/json_writer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::ice {

struct Server
{
  std::vector<std::string> URLs;
  std::string Username;   // omitted from JSON when empty
  std::string Credential; // omitted from JSON when empty
};

/// {"urls":[...][,"username":...][,"credential":...]}
void writeJson(common::JsonWriter& w, const Server& s);

struct Config
{
  std::vector<std::string> STUN;
  std::vector<Server> External;
  bool TURNEnabled = false;
  std::string PublicIP;
  std::int64_t Port = 0;
  std::string ListenAddr;
  std::string Realm;
  std::string Secret;
  std::chrono::nanoseconds TTL{0};
};

class Provider
{
public:
  /// Applies the defaults; with TURNEnabled starts the embedded relay
  /// (startTURN) and returns its error unchanged.
  static common::Result<std::shared_ptr<Provider>> New(Config cfg);

  bool Enabled() const noexcept;
  bool TURNEnabled() const noexcept;
  /// Fresh list (and fresh credentials) at every call. Any thread, no lock.
  std::vector<Server> Servers(std::string_view wallet) const;
  /// Stops the embedded relay, if one runs.
  common::Status Close();

  const Config& config() const noexcept;
};

// The free forms treat a null provider as one with nothing configured.
bool Enabled(const Provider* p) noexcept;
bool TURNEnabled(const Provider* p) noexcept;
std::vector<Server> Servers(const Provider* p, std::string_view wallet);

/// Standard Base64 of HMAC-SHA1(secret, username): 28 characters ending in "=".
std::string passwordFor(std::string_view secret, std::string_view username);

/// The repeatable "ice-server" option: raw texts in order.
class iceServerFlag
{
public:
  void Set(std::string text) { values_.push_back(std::move(text)); }
  std::string String() const;
  std::vector<Server> parsed() const;

private:
  std::vector<std::string> values_;
};

} // namespace hub::ice
