#pragma once
// Status and latest reward of an Anyone-network relay on this host, fetched
// from the network's REST API and kept for a minute.

#include "common/error.hpp"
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
  std::string APIBase;     // empty: defaultAPIBase; trailing "/" removed by New
  std::string Fingerprint; // drives the relay and reward lookups
  std::string Wallet;      // shown only
  std::chrono::nanoseconds CacheTTL{0}; // zero or negative: 60 seconds
};

struct Reward
{
  std::string Date;
  std::string Amount;
  std::string TokenSymbol;
};

struct Network
{
  std::string Online;
  std::string All;
};

/// The reply of /anyone/status. Empty strings and absent optionals are left
/// out of the JSON text; a known false "running" is written.
struct Status
{
  bool Configured = false;
  std::string Fingerprint;
  std::string Wallet;
  std::optional<bool> Running;
  std::string ConsensusWeight;
  std::optional<Reward> LatestReward;
  std::optional<anyone::Network> Network;
  std::string APIBase;
  std::string FetchedAt;
  std::string Error;
};

/// The record as compact JSON in field order (no line end).
std::string toJSON(const Status& s);

/// The three upstream replies. Keys match without regard to case; a key read
/// as a string must hold a string or null, or the whole reply is refused.
/// Raw values keep their JSON text for coerceBool and coerceScalar.
struct totalsReply
{
  std::string All;
  std::string Online;
};

struct relayReply
{
  std::string Fingerprint;
  std::string Running;         // raw JSON
  std::string ConsensusWeight; // raw JSON
};

struct rewardReply
{
  std::string Date;
  std::string Amount; // raw JSON
  std::string TokenSymbol;
};

/// Decode the first JSON value of a reply body; whatever follows is ignored.
common::Status fromJSON(std::string_view body, totalsReply& out);
common::Status fromJSON(std::string_view body, relayReply& out);
common::Status fromJSON(std::string_view body, rewardReply& out);

/// A raw JSON value read as a flag: true/false words and numbers, quoted or
/// not; nullopt when it cannot be told.
std::optional<bool> coerceBool(std::string_view raw);

/// A raw JSON value as display text: quotes at both ends dropped, escapes
/// kept as written; "" for null or nothing.
std::string coerceScalar(std::string_view raw);

/// The status client: fixed settings plus one cache under one mutex, never
/// held during a lookup. Safe to share between threads.
class Client
{
public:
  Client(Config config, common::HttpClientOptions httpOptions);

  /// True when a fingerprint or a wallet is configured.
  bool Enabled() const noexcept;

  /// The current record, from the cache or freshly fetched on the calling
  /// coroutine's executor. Never fails: failures are reported inside the
  /// record. Cancelling the caller fails the lookups under way; the record
  /// so made is cached like any other.
  boost::asio::awaitable<anyone::Status> Status();

  const Config& config() const noexcept { return cfg; }

private:
  boost::asio::awaitable<anyone::Status> fetch() const;
  template <class Reply>
  boost::asio::awaitable<common::Result<Reply>> getJSON(std::string path) const;

  Config cfg;
  common::HttpClient http;
  std::mutex mu;
  std::optional<anyone::Status> cached;
  std::chrono::steady_clock::time_point exp;
};

/// Normalises `config` (default base address, no trailing "/", 60-second
/// cache) and makes the client. No network traffic. `requestLimit` and `tls`
/// are for tests; the hub uses the defaults.
std::shared_ptr<Client> New(Config config, std::chrono::milliseconds requestLimit = defaultRequestLimit,
                            std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

/// Whether the feature is on; a missing client counts as off.
bool Enabled(const std::shared_ptr<Client>& client) noexcept;

} // namespace hub::anyone
