/*
 * Turns presence records, relayed messages and roster records into bytes and back, and builds the
 * subjects and bucket keys they travel under. Presence and peer records are JSON, read through
 * field tables into drafts whose checks run after parsing. Relay, group and batch frames are a
 * letter followed by counted strings, so payload bytes need no escaping; their decoders return
 * views, and the caller must keep the received buffer alive while using them. The code does no I/O
 * and holds no mutable state between calls, and wallet text enters subjects and keys through
 * walletToken.
 */
#include "cluster/wire.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>

namespace hub::cluster {
namespace {

constexpr std::string_view base58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

common::Error bad(std::string_view why)
{
  return common::Error::wrap("cluster: bad presence", why);
}

using common::JsonField;
using common::jsonIntegerCast;
using common::JsonReader;
using common::jsonString;

// Hubs write these records themselves (encodePresence, encodePeer), but the
// bytes come off the network, so each is read as strictly as a client's.
constexpr JsonField<Device> deviceFields[] = {
    {"id", jsonString<&Device::id>},           {"name", jsonString<&Device::name>},
    {"role", jsonString<&Device::role>},       {"platform", jsonString<&Device::platform>},
    {"version", jsonString<&Device::version>}, {"wallet", jsonString<&Device::wallet>},
    {"since", jsonString<&Device::since>},     {"at", jsonIntegerCast<&Device::at>},
};

// A presence record as read, before its checks: a fault in the devices is
// reported only after those of the fields that say what the record is.
struct PresenceDraft
{
  Presence p;
  // Empty while no fault is known. It is a view, so it may only be set to string literals, which
  // outlive the draft.
  std::string_view devicesFault;
};

// Reads the device list without letting a wrong type in it end the parse: the fault goes into the
// draft and decodePresence reports it after its own checks. A null counts as an empty list.
// Clearing both fields first makes a repeated "devices" replace the earlier one, fault included.
bool readDevices(JsonReader& r, PresenceDraft& d)
{
  d.p.devices.clear();
  d.devicesFault = {};
  if (r.isNull())
    return r.skip();
  if (r.peek() != '[')
  {
    d.devicesFault = "devices not a list";
    return r.skip();
  }
  bool wrong = false;
  const bool ok = r.tentatively(
      [&d](JsonReader& list) {
        return list.array([&d](JsonReader& e) {
          if (e.peek() != '{')
            return e.wrongType();
          return e.object(d.p.devices.emplace_back(), deviceFields);
        });
      },
      wrong);
  if (wrong)
  {
    // Devices read before the faulty one are dropped too, so a half-read list never stays in the
    // draft.
    d.p.devices.clear();
    d.devicesFault = "bad device";
  }
  return ok;
}

constexpr JsonField<PresenceDraft> presenceFields[] = {
    {"k", [](JsonReader& r, PresenceDraft& d) { return r.string(d.p.kind); }},
    {"node", [](JsonReader& r, PresenceDraft& d) { return r.string(d.p.node); }},
    {"inst", [](JsonReader& r, PresenceDraft& d) { return r.string(d.p.inst); }},
    {"seq", [](JsonReader& r, PresenceDraft& d) { return r.integerCast(d.p.seq); }},
    {"wallet", [](JsonReader& r, PresenceDraft& d) { return r.string(d.p.wallet); }},
    {"devices", readDevices},
    {"part", [](JsonReader& r, PresenceDraft& d) { return r.integerCast(d.p.part); }},
    {"parts", [](JsonReader& r, PresenceDraft& d) { return r.integerCast(d.p.parts); }},
};

constexpr JsonField<mesh::Peer> peerFields[] = {
    {"id", jsonString<&mesh::Peer::ID>},
    {"name", jsonString<&mesh::Peer::Name>},
    {"role", jsonString<&mesh::Peer::Role>},
    {"publickey", jsonString<&mesh::Peer::PublicKey>},
    {"meship", jsonString<&mesh::Peer::MeshIP>},
    {"endpoint", jsonString<&mesh::Peer::Endpoint>},
    {"lastseen", jsonIntegerCast<&mesh::Peer::LastSeen>},
};

// The peer must be there, as an object.
struct PeerDraft
{
  StoredPeer s;
  bool peerSeen = false;
};

constexpr JsonField<PeerDraft> storedPeerFields[] = {
    {"wallet", [](JsonReader& r, PeerDraft& d) { return r.string(d.s.wallet); }},
    {"peer",
     [](JsonReader& r, PeerDraft& d) {
       // The last "peer" is the one that counts, as for every field.
       d.s.peer = {};
       // Set again for each "peer", so a later one that is not an object makes decodePeer refuse
       // the record even if an earlier one was good.
       d.peerSeen = r.peek() == '{';
       return d.peerSeen ? r.object(d.s.peer, peerFields) : r.skip();
     }},
};

// "<decimal length>:<bytes>" at the front of `s`, consumed.
std::optional<std::string_view> takeCounted(std::string_view& s)
{
  auto colon = s.find(':');
  // Without the limit on the colon's position a length could have more than ten digits; a colon at
  // 0 means there is no length at all.
  if (colon == std::string_view::npos || colon == 0 || colon > 10)
    return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + colon, n);
  // The parse must stop exactly at the colon, so "3x:abc" is refused. The length is compared with
  // the bytes after the colon, so the view cannot run past the end. For "3:abcX" the result is
  // "abc" and "X" stays in s; on failure s is left untouched.
  if (ec != std::errc() || end != s.data() + colon || n > s.size() - colon - 1)
    return std::nullopt;
  std::string_view out = s.substr(colon + 1, n);
  s.remove_prefix(colon + 1 + n);
  return out;
}

} // namespace

bool isBase58Token(std::string_view s)
{
  if (s.empty() || s.size() > 64)
    return false;
  for (char c : s)
    if (base58Alphabet.find(c) == std::string_view::npos)
      return false;
  return true;
}

std::string hex(std::string_view s)
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s)
  {
    // Plain char may be signed, and a byte from 0x80 up would then shift to a negative index. Byte
    // 0xAF gives 'a' and then 'f'.
    auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view s, std::size_t chars)
{
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), digest.data(), &n, EVP_sha256(), nullptr);
  std::string out = hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // The cap keeps resize from padding the text with NUL characters when more than 64 are asked
  // for.
  out.resize(std::min(chars, out.size()));
  return out;
}

std::string walletToken(std::string_view wallet)
{
  if (isBase58Token(wallet))
    return std::string(wallet);
  // The underscore is not in the Base58 alphabet, so a hashed token can never equal the token of a
  // wallet used as it stands.
  return "_" + sha256Hex(wallet, 32);
}

std::string presenceSubject(std::string_view wallet)
{
  return "hub.p." + walletToken(wallet);
}

std::string inboxSubject(std::string_view instance)
{
  return "hub.d." + std::string(instance);
}

namespace {

void writeDevice(common::JsonWriter& w, const Device& d)
{
  w.beginObject()
      .member("id", d.id)
      .member("name", d.name)
      .member("role", d.role)
      .member("platform", d.platform)
      .member("version", d.version)
      .member("wallet", d.wallet)
      .member("since", d.since)
      .member("at", d.at)
      .endObject();
}

} // namespace

std::string encodePresence(const Presence& p)
{
  common::JsonWriter w;
  w.beginObject().member("k", p.kind).member("node", p.node).member("inst", p.inst);
  // Heartbeats and goodbyes stop after the three common fields; a sync adds seq and wallet but no
  // devices.
  if (p.kind == "state" || p.kind == "sync")
  {
    w.member("seq", static_cast<std::int64_t>(p.seq)).member("wallet", p.wallet);
    if (p.kind == "state")
    {
      w.key("devices").beginArray();
      for (const Device& d : p.devices)
        writeDevice(w, d);
      w.endArray();
      // A state in one piece omits both numbers, and the decoder's defaults, part 0 of 1, stand in
      // for them.
      if (p.parts > 1)
        w.member("part", static_cast<std::int64_t>(p.part))
            .member("parts", static_cast<std::int64_t>(p.parts));
    }
  }
  w.endObject();
  return w.take();
}

// Fills each part with devices in order until the next would pass the limit. With a limit of 1000,
// an overhead of 200 and five devices of 300 bytes, two fit (800) and a third would make 1100, so
// the parts hold 2, 2 and 1.
std::vector<std::string> encodeStateParts(Presence p, std::size_t limit)
{
  std::string whole = encodePresence(p);
  if (whole.size() <= limit || p.devices.size() <= 1)
    return {std::move(whole)};
  // The frame around the devices, with room for the widest part numbers,
  // and each device's own bytes plus its comma.
  Presence frame{p.kind, p.node, p.inst, p.seq, p.wallet, {}, 4294967295u, 4294967295u};
  const std::size_t overhead = encodePresence(frame).size();
  std::vector<std::vector<Device>> chunks(1);
  std::size_t used = overhead;
  for (Device& d : p.devices)
  {
    common::JsonWriter w;
    writeDevice(w, d);
    const std::size_t size = w.take().size() + 1;
    // The test for an empty chunk lets a device that is too large on its own still go out, alone
    // in its part and over the limit, instead of opening empty chunks.
    if (!chunks.back().empty() && used + size > limit)
    {
      chunks.emplace_back();
      used = overhead;
    }
    used += size;
    chunks.back().push_back(std::move(d));
  }
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i)
  {
    // The number of parts is known only now, after all devices are placed, which is why the sizes
    // above assumed the widest numbers.
    Presence part{p.kind,
                  p.node,
                  p.inst,
                  p.seq,
                  p.wallet,
                  std::move(chunks[i]),
                  static_cast<std::uint32_t>(i),
                  static_cast<std::uint32_t>(chunks.size())};
    out.push_back(encodePresence(part));
  }
  return out;
}

common::Result<Presence> decodePresence(std::string_view bytes)
{
  PresenceDraft d;
  switch (common::readJsonObject(bytes, d, presenceFields, common::JsonRest::mustBeEmpty))
  {
  case common::JsonOutcome::malformed:
    return bad("malformed JSON");
  case common::JsonOutcome::null:
  case common::JsonOutcome::notAnObject:
    return bad("not an object");
  case common::JsonOutcome::wrongType:
    return bad("wrong type");
  case common::JsonOutcome::read:
    break;
  }
  Presence& p = d.p;
  // Parts count from 0, so part 2 of 2 is refused. A record without these fields has the defaults
  // 0 and 1 and passes.
  if (p.parts == 0 || p.part >= p.parts)
    return bad("bad part number");
  if (p.kind != "state" && p.kind != "sync" && p.kind != "hb" && p.kind != "bye")
    return bad("unknown kind");
  if (p.inst.empty())
    return bad("no instance");
  if (!d.devicesFault.empty())
    return bad(d.devicesFault);
  // p is a reference into the draft, so without the move the record and its devices would be
  // copied.
  return std::move(p);
}

std::string encodeRelay(std::string_view wallet, std::string_view to, std::string_view encoded)
{
  std::string out;
  encodeRelay(out, wallet, to, encoded);
  return out;
}

namespace {

// "<length>:<bytes>", written by hand: fmt's parsing of a format string cost
// more than the rest of a relay's framing.
void appendCounted(std::string& out, std::string_view s)
{
  // Room for the 20 digits of the largest 64-bit length; to_chars adds no terminator.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, s.size()).ptr;
  out.append(digits, end);
  out.push_back(':');
  out.append(s);
}

} // namespace

// Wallet "ab", target "xyz" and message "{}" give "R2:ab3:xyz{}". The message comes last and needs
// no length. The views must not point into out, which is cleared before they are read.
void encodeRelay(std::string& out, std::string_view wallet, std::string_view to, std::string_view encoded)
{
  out.clear();
  out.reserve(wallet.size() + to.size() + encoded.size() + 16);
  out.push_back('R');
  appendCounted(out, wallet);
  appendCounted(out, to);
  out.append(encoded);
}

std::optional<RelayFrame> decodeRelay(std::string_view bytes)
{
  if (bytes.empty() || bytes[0] != 'R')
    return std::nullopt;
  bytes.remove_prefix(1);
  auto wallet = takeCounted(bytes);
  if (!wallet)
    return std::nullopt;
  auto to = takeCounted(bytes);
  if (!to)
    return std::nullopt;
  return RelayFrame{*wallet, *to, bytes};
}

std::string encodeGroup(std::string_view wallet, const std::vector<std::string>& to, std::string_view encoded)
{
  std::string out;
  encodeGroup(out, wallet, to, encoded);
  return out;
}

void encodeGroup(std::string& out, std::string_view wallet, const std::vector<std::string>& to,
                 std::string_view encoded)
{
  // The targets are joined first because their total length goes in front of them. Wallet "ab"
  // with targets "x" and "yz" gives the block "1:x2:yz" and the frame "G2:ab7:1:x2:yz", followed
  // by the message.
  std::string block;
  for (const auto& t : to)
    fmt::format_to(std::back_inserter(block), "{}:{}", t.size(), t);
  out.clear();
  fmt::format_to(std::back_inserter(out), "G{}:{}{}:{}", wallet.size(), wallet, block.size(), block);
  out.append(encoded);
}

std::optional<GroupFrame> decodeGroup(std::string_view bytes)
{
  if (bytes.empty() || bytes[0] != 'G')
    return std::nullopt;
  bytes.remove_prefix(1);
  auto wallet = takeCounted(bytes);
  if (!wallet)
    return std::nullopt;
  auto targets = takeCounted(bytes);
  if (!targets)
    return std::nullopt;
  // Walks a copy of the block, so the view returned is still whole. After this check a nullopt
  // from nextTarget can only mean the end of the list.
  for (std::string_view rest = *targets; !rest.empty();)
    if (!takeCounted(rest))
      return std::nullopt;
  return GroupFrame{*wallet, *targets, bytes};
}

// Frames of 3 and 5 bytes make a batch of 13: the "B", then 2 more bytes of count and colon for
// each frame.
void appendToBatch(std::string& batch, std::string_view frame)
{
  if (batch.empty())
    batch.push_back('B');
  appendCounted(batch, frame);
}

// A broken count leaves rest as it was, so a caller can tell it from the end of the batch, where
// rest is empty.
std::optional<std::string_view> nextBatched(std::string_view& rest)
{
  if (rest.empty())
    return std::nullopt;
  return takeCounted(rest);
}

std::optional<std::string_view> nextTarget(std::string_view& targets)
{
  if (targets.empty())
    return std::nullopt;
  return takeCounted(targets);
}

std::string encodePeer(std::string_view wallet, const mesh::Peer& p)
{
  common::JsonWriter w;
  w.beginObject().member("wallet", wallet).key("peer");
  mesh::writeJson(w, p);
  w.endObject();
  return w.take();
}

common::Result<StoredPeer> decodePeer(std::string_view bytes)
{
  PeerDraft d;
  if (common::readJsonObject(bytes, d, storedPeerFields, common::JsonRest::mustBeEmpty) !=
          common::JsonOutcome::read ||
      !d.peerSeen || d.s.peer.PublicKey.empty() || d.s.peer.MeshIP.empty())
    return common::Error("cluster: bad peer record");
  return std::move(d.s);
}

// The public key is hashed, so its part of the key is 64 hex characters whatever text it contains.
std::string peerKey(std::string_view wallet, std::string_view publicKey)
{
  return fmt::format("peer.{}.{}", walletToken(wallet), sha256Hex(publicKey));
}

std::string addressKey(std::string_view wallet, std::uint32_t ipv4)
{
  // Padding with zeros keeps the width fixed: 0x0a000001 becomes "0a000001".
  return fmt::format("addr.{}.{:08x}", walletToken(wallet), ipv4);
}

} // namespace hub::cluster
