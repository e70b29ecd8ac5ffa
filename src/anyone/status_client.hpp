#pragma once
// Status and latest reward of an Anyone-network relay on this host, fetched
// from the network's REST API and kept for a minute.

#include "anyone/codec.hpp"
#include "common/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hub::anyone {

/// The public REST API, used when no base address is configured.
inline constexpr std::string_view defaultAPIBase = "https://api.ec.anyone.tech";

/// Each lookup's whole time: connect, send and read.
inline constexpr std::chrono::milliseconds defaultRequestLimit{8000};

struct Config
{
  std::string APIBase;                  // empty: defaultAPIBase; trailing "/" removed by New
  std::string Fingerprint;              // drives the relay and reward lookups
  std::string Wallet;                   // shown only
  std::chrono::nanoseconds CacheTTL{0}; // zero or negative: 60 seconds
};

/// The status client: fixed settings plus one cache under one mutex, never
/// held during a lookup. Safe to share between threads.
class StatusClient
{
public:
  StatusClient(Config config, common::HttpClientOptions httpOptions);

  /// True when a fingerprint or a wallet is configured.
  bool Enabled() const noexcept;

  /// The current record, from the cache or freshly fetched on the calling
  /// coroutine's executor. Never fails: failures are reported inside the
  /// record. Cancelling the caller fails the lookups under way; the record
  /// so made is cached like any other.
  boost::asio::awaitable<anyone::Status> Status();

  const Config& config() const noexcept { return cfg_; }

private:
  boost::asio::awaitable<anyone::Status> fetch() const;
  template <class Reply> boost::asio::awaitable<common::Result<Reply>> getJSON(std::string path) const;

  Config cfg_;
  common::HttpClient http_;
  std::mutex mu_;
  std::optional<anyone::Status> cached_;
  std::chrono::steady_clock::time_point expires_;
};

/// Normalises `config` (default base address, no trailing "/", 60-second
/// cache) and makes the client. No network traffic. `requestLimit` and `tls`
/// are for tests; the hub uses the defaults.
std::shared_ptr<StatusClient> New(Config config, std::chrono::milliseconds requestLimit = defaultRequestLimit,
                                  std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

/// Whether the feature is on; a missing client counts as off.
bool Enabled(const std::shared_ptr<StatusClient>& client) noexcept;

} // namespace hub::anyone
