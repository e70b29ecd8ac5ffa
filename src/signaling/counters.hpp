#pragma once
// What signaling counts: messages by type, relays, drops, wallet auth and
// mesh enrollments.

#include "metrics/families.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::signaling {

/// Signaling message types as received; Unknown is a well-formed message of
/// a type the hub does not handle, Invalid one that did not decode.
enum class MessageType : std::uint8_t
{
  Register,
  Auth,
  List,
  Data,
  Signal,
  Group,
  Enroll,
  Unknown,
  Invalid,
};
inline constexpr std::array<std::string_view, 9> messageTypeNames{
    "register", "auth", "list", "data", "signal", "group", "enroll", "unknown", "invalid"};

/// What a client's relayed message was (a group counts once per target reached).
enum class RelayedType : std::uint8_t
{
  Data,
  Signal,
  Group,
};
inline constexpr std::array<std::string_view, 3> relayedTypeNames{"data", "signal", "group"};

/// How a wallet's register/auth exchange ended.
enum class AuthResult : std::uint8_t
{
  Ok,
  BadSignature,
  InvalidWallet,
  NoChallenge,   // auth before register
  NoWallet,      // register without a wallet
  RandomFailure, // no nonce could be drawn
};
inline constexpr std::array<std::string_view, 6> authResultNames{
    "ok", "bad_signature", "invalid_wallet", "no_challenge", "no_wallet", "random_failure"};

struct Counters
{
  std::array<metrics::ThreadCounter, messageTypeNames.size()> received;
  std::array<metrics::ThreadCounter, relayedTypeNames.size()> relayed;
  metrics::ThreadCounter peerOffline;
  metrics::ThreadCounter sendQueueDrops;
  std::array<metrics::Counter, authResultNames.size()> walletAuth;
  metrics::Counter meshEnrolled;
  metrics::Counter meshRefused;
};

/// counters(): the process's counters of this kind. Any thread.
inline constexpr metrics::ProcessWide<Counters> counters{};

/// Their families, for the exposition the app puts together.
void writeCounters(metrics::Families& out);

} // namespace hub::signaling
