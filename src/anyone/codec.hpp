#pragma once
// The wire formats of /anyone/status: the three Anyone REST API replies the
// hub reads, and the status record it writes.

#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hub::anyone {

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

/// The three upstream replies. Keys match by common::foldKey (case folded); a
/// key read as a string must hold a string or null, or the whole reply is
/// refused. Raw values keep their JSON text for coerceBool and coerceScalar.
struct TotalsReply
{
  std::string All;
  std::string Online;
};

struct RelayReply
{
  std::string Fingerprint;
  std::string Running;         // raw JSON
  std::string ConsensusWeight; // raw JSON
};

struct RewardReply
{
  std::string Date;
  std::string Amount; // raw JSON
  std::string TokenSymbol;
};

/// Decode the first JSON value of a reply body; whatever follows is ignored.
/// A top-level null reads as an object with no members. Errors, the first
/// that applies: "decode: malformed JSON" (anywhere in the first value),
/// "decode: reply is not an object", or "decode: {key}: not a string";
/// members before the failing one have already been applied to `out`.
common::Status fromJSON(std::string_view body, TotalsReply& out);
common::Status fromJSON(std::string_view body, RelayReply& out);
common::Status fromJSON(std::string_view body, RewardReply& out);

/// A raw JSON value read as a flag: true/false words and numbers, quoted or
/// not; nullopt when it cannot be told.
std::optional<bool> coerceBool(std::string_view raw);

/// A raw JSON value as display text: quotes at both ends dropped, escapes
/// kept as written; "" for null or nothing.
std::string coerceScalar(std::string_view raw);

} // namespace hub::anyone
