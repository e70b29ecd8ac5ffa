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
  // A state too large for one NATS message travels as `parts` messages of
  // one seq, numbered from 0; the receiver applies it once all are in.
  std::uint32_t part = 0;
  std::uint32_t parts = 1;
};

/// {"k","node","inst"[,"seq","wallet"[,"devices"[,"part","parts"]]]}: seq
/// and wallet for state and sync, devices for state, part and parts for a
/// state of more than one part.
std::string encodePresence(const Presence& p);

/// `p` (a state) as one or more records of its seq, each at most `limit`
/// bytes where a single device allows it: every part holds at least one
/// device, and a state without devices is one record.
std::vector<std::string> encodeStateParts(Presence p, std::size_t limit);

/// Errors: "cluster: bad presence: ..." for anything that is not a record
/// of a known kind with fields of the right types.
common::Result<Presence> decodePresence(std::string_view bytes);

/// One relayed message on a hub's inbox subject: "R", then wallet and
/// target each as "<decimal length>:<bytes>", then the encoded message.
std::string encodeRelay(std::string_view wallet, std::string_view to, std::string_view encoded);
/// The same into `out` (replacing what it held), so that a buffer kept by
/// the caller is reused instead of a string made per message.
void encodeRelay(std::string& out, std::string_view wallet, std::string_view to, std::string_view encoded);

struct RelayFrame
{
  std::string_view wallet;
  std::string_view to;
  std::string_view encoded;
};

/// Views into `bytes`; nullopt when it is not a well-formed relay frame.
std::optional<RelayFrame> decodeRelay(std::string_view bytes);

/// One message for several clients of one wallet on one hub (a group whose
/// targets live there): "G", the wallet counted, then the targets, each
/// counted, together counted as one block, then the encoded message once.
/// The targets keep their order and repeats.
std::string encodeGroup(std::string_view wallet, const std::vector<std::string>& to,
                        std::string_view encoded);
void encodeGroup(std::string& out, std::string_view wallet, const std::vector<std::string>& to,
                 std::string_view encoded);

/// Several relay or group frames for one hub in one NATS message: "B", then
/// each frame as "<decimal length>:<frame>", in the order they were sent.
void appendToBatch(std::string& batch, std::string_view frame);

/// Cuts the next frame off a batch (without its "B"); nullopt at the end or
/// when the rest is not a counted frame.
std::optional<std::string_view> nextBatched(std::string_view& rest);

struct GroupFrame
{
  std::string_view wallet;
  std::string_view targets; // counted identifiers; walk with nextTarget
  std::string_view encoded;
};

/// Views into `bytes`, the target block already checked; nullopt when it is
/// not a well-formed group frame.
std::optional<GroupFrame> decodeGroup(std::string_view bytes);

/// Cuts the next identifier off a checked target block; nullopt at its end.
std::optional<std::string_view> nextTarget(std::string_view& targets);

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
