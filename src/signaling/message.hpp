#pragma once
// The signaling protocol's records: one Inbound shape for every message a
// client sends, and one record per message the hub sends, with their encoders.

#include "common/error.hpp"
#include "ice/ice.hpp"
#include "mesh/coordinator.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace hub::signaling {

/// Every inbound message, whatever its type, decoded into a fresh record.
/// Missing or null keys leave their field empty.
struct Inbound
{
  std::string Type;
  std::string Role;
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Version;
  std::string Wallet;
  std::string Signature;
  std::string To;
  std::vector<std::string> Targets;
  /// The sender's "data" value as compact JSON text in the hub's outbound form
  /// (see common::compactJson); "null" when the sender wrote null, empty when
  /// absent.
  std::string Data;
  std::string PublicKey;
  std::string Endpoint;
};

/// Decodes one message. Keys match their field whatever their letter case,
/// the last occurrence wins, unknown keys are ignored, a top-level null gives
/// an empty record. Fails (error text "invalid json") on malformed JSON,
/// anything after the first value, a top-level value that is not an object or
/// null, or a known key holding the wrong JSON type. Never throws.
common::Result<Inbound> decodeInbound(std::string_view payload);

// ---- Outbound records. Each encodes to compact JSON, keys in this order.

/// {"type":"challenge","nonce":...}
struct Challenge
{
  std::string Nonce; // Base58 of the 32 nonce bytes
};

/// {"type":"registered","id":...}
struct Registered
{
  std::string ID;
};

/// One row of a device list. Platform, Version, Wallet and Since are omitted
/// from the JSON when empty; ID, Name and Role are always written.
struct DeviceInfo
{
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Platform;
  std::string Version;
  std::string Wallet;
  std::string Since; // RFC 3339 UTC, whole seconds, "Z"; see formatSince
};

/// RFC 3339 in UTC with whole seconds and "Z" (2026-03-01T09:30:00Z);
/// fractions are dropped, not rounded.
std::string formatSince(std::chrono::system_clock::time_point t);

/// {"type":"devices","devices":[...]} ([] when empty).
struct Devices
{
  std::vector<DeviceInfo> List;
};

/// A "devices" message written row by row, byte for byte what
/// marshal(Devices) writes for the same rows. The hub writes a list for every
/// change in a wallet, straight from its clients' fields, so nothing is
/// copied into a DeviceInfo first.
class DevicesWriter
{
public:
  /// Room for about `rows` rows.
  explicit DevicesWriter(std::size_t rows);
  /// A row whose Since is `since` as formatSince writes it, or none when
  /// `since` is the epoch (a client that never registered).
  void row(std::string_view id, std::string_view name, std::string_view role, std::string_view platform,
           std::string_view version, std::string_view wallet, std::chrono::system_clock::time_point since);
  /// A row whose Since is the text `since` (left out when empty).
  void row(std::string_view id, std::string_view name, std::string_view role, std::string_view platform,
           std::string_view version, std::string_view wallet, std::string_view since);
  void row(const DeviceInfo& d) { row(d.ID, d.Name, d.Role, d.Platform, d.Version, d.Wallet, d.Since); }
  /// The whole message; the writer is spent.
  std::string take();

private:
  void begin(std::string_view id, std::string_view name, std::string_view role, std::string_view platform,
             std::string_view version, std::string_view wallet);
  void member(std::string_view key, std::string_view value);

  std::string out_;
  bool first_ = true;
};

/// {"type":<Type>,"message":...}; Type is "error" or "peer-offline".
struct ErrorMsg
{
  std::string_view Type;
  std::string_view Message;
};

/// {"type":"ice","iceServers":[...]}
struct ICEMsg
{
  std::vector<ice::Server> IceServers;
};

/// {"type":"peers","peers":[...]} ([] when empty).
struct PeersMsg
{
  std::vector<mesh::Peer> Peers;
};

/// {"type":<Type>,"from":<From>,"data":<Data>}. Data must be compact JSON as
/// decodeInbound produces it; empty Data is written as null. Views, so that a
/// relay copies the payload only once, into the encoded message.
struct Relayed
{
  std::string_view Type;
  std::string_view From;
  std::string_view Data;
};

/// {"type":"enrolled","self":{...},"cidr":...,"peers":[...]}
struct Enrolled
{
  mesh::Peer Self;
  std::string CIDR;
  std::vector<mesh::Peer> Peers;
};

// Encoders. Every record can be encoded: text that is not valid UTF-8 goes
// out as \ufffd (see common::JsonWriter), so they cannot fail.
std::string marshal(const Challenge& m);
std::string marshal(const Registered& m);
std::string marshal(const Devices& m);
std::string marshal(const ErrorMsg& m);
std::string marshal(const ICEMsg& m);
std::string marshal(const PeersMsg& m);
std::string marshal(const Relayed& m);
std::string marshal(const Enrolled& m);

/// A roster as the JSON array both "enrolled" and "peers" carry, so that one
/// enrolment encodes its roster once for both messages and every recipient.
std::string encodePeerArray(const std::vector<mesh::Peer>& peers);
/// {"type":"peers","peers":<array>}, `array` as encodePeerArray made it.
std::string marshalPeers(std::string_view array);
/// {"type":"enrolled","self":{...},"cidr":<cidr>,"peers":<array>}.
std::string marshalEnrolled(const mesh::Peer& self, std::string_view cidr, std::string_view array);

} // namespace hub::signaling
