#pragma once
// The bytes hubs send each other: subject tokens, presence and heartbeat
// records, the relay frame and the mesh records of the KV bucket. Plain
// functions, no I/O.

#include "cluster/link.hpp"
#include "common/error.hpp"
#include "mesh/coordinator.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::cluster {

/// Whether `s` is 1 to 64 characters of the Base58 (Bitcoin) alphabet.
bool isBase58Token(std::string_view s);

/// Lower-case hexadecimal of the bytes of `s`.
std::string hex(std::string_view s);

/// The first `chars` hex characters of SHA-256(`s`).
std::string sha256Hex(std::string_view s, std::size_t chars = 64);

/// The subject token of a wallet: the wallet itself when isBase58Token, else
/// "_" and 32 hex characters of its SHA-256. Never contains ".", "*", ">" or
/// white space, so no client text can change where a subject routes.
std::string walletToken(std::string_view wallet);

/// `hub.p.<walletToken>`.
std::string presenceSubject(std::string_view wallet);

/// `hub.d.<instance>`; `instance` is a key the hub drew itself.
std::string inboxSubject(std::string_view instance);

inline constexpr std::string_view heartbeatSubject = "hub.hb";

/// A presence or heartbeat record. `kind` is "state", "sync", "hb" or "bye".
struct Presence
{
  std::string kind;
  std::string node; // name, for logs
  std::string inst; // instance key
  std::uint64_t seq = 0;
  std::string wallet;
  std::vector<Device> devices;
};

/// {"k","node","inst"[,"seq","wallet"[,"devices"]]}: seq and wallet for
/// state and sync, devices for state.
std::string encodePresence(const Presence& p);

/// Errors: "cluster: bad presence: ..." for anything that is not a record
/// of a known kind with fields of the right types.
common::Result<Presence> decodePresence(std::string_view bytes);

/// One relayed message on a hub's inbox subject: "R", then wallet and
/// target each as "<decimal length>:<bytes>", then the encoded message.
std::string encodeRelay(std::string_view wallet, std::string_view to, std::string_view encoded);

struct RelayFrame
{
  std::string_view wallet;
  std::string_view to;
  std::string_view encoded;
};

/// Views into `bytes`; nullopt when it is not a well-formed relay frame.
std::optional<RelayFrame> decodeRelay(std::string_view bytes);

/// A roster record as the KV bucket holds it: the wallet whose overlay it
/// belongs to and the peer, {"wallet":W,"peer":P} with P the same JSON as in
/// "peers". The wallet travels in full because a hashed wallet token cannot
/// be read back.
struct StoredPeer
{
  std::string wallet;
  mesh::Peer peer;
};
std::string encodePeer(std::string_view wallet, const mesh::Peer& p);
/// Error: "cluster: bad peer record" for anything else, or a peer without
/// public key or address.
common::Result<StoredPeer> decodePeer(std::string_view bytes);

/// KV keys, scoped by wallet as the subjects are:
/// "peer.<walletToken>.<sha256 of the public key>" and
/// "addr.<walletToken>.<8 hex digits>".
std::string peerKey(std::string_view wallet, std::string_view publicKey);
std::string addressKey(std::string_view wallet, std::uint32_t ipv4);

} // namespace hub::cluster
