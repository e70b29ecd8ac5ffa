#include "cluster/wire.hpp"

#include "common/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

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

// Reads `key` of `o` into `out`: missing or null leaves it empty, another
// type fails.
bool readString(const boost::json::object& o, std::string_view key, std::string& out)
{
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null())
    return true;
  if (!it->value().is_string())
    return false;
  out = std::string(it->value().get_string());
  return true;
}

template <class Int> bool readInt(const boost::json::object& o, std::string_view key, Int& out)
{
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null())
    return true;
  if (it->value().is_int64())
    out = static_cast<Int>(it->value().get_int64());
  else if (it->value().is_uint64())
    out = static_cast<Int>(it->value().get_uint64());
  else
    return false;
  return true;
}

bool readDevice(const boost::json::value& v, Device& d)
{
  if (!v.is_object())
    return false;
  const auto& o = v.get_object();
  return readString(o, "id", d.id) && readString(o, "name", d.name) && readString(o, "role", d.role) &&
         readString(o, "platform", d.platform) && readString(o, "version", d.version) &&
         readString(o, "wallet", d.wallet) && readString(o, "since", d.since) && readInt(o, "at", d.at);
}

// "<decimal length>:<bytes>" at the front of `s`, consumed.
std::optional<std::string_view> takeCounted(std::string_view& s)
{
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 10)
    return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + colon, n);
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
  out.resize(std::min(chars, out.size()));
  return out;
}

std::string walletToken(std::string_view wallet)
{
  if (isBase58Token(wallet))
    return std::string(wallet);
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
  if (p.kind == "state" || p.kind == "sync")
  {
    w.member("seq", static_cast<std::int64_t>(p.seq)).member("wallet", p.wallet);
    if (p.kind == "state")
    {
      w.key("devices").beginArray();
      for (const Device& d : p.devices)
        writeDevice(w, d);
      w.endArray();
      if (p.parts > 1)
        w.member("part", static_cast<std::int64_t>(p.part))
            .member("parts", static_cast<std::int64_t>(p.parts));
    }
  }
  w.endObject();
  return w.take();
}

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
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  if (ec)
    return bad(common::errorText(ec));
  if (!v.is_object())
    return bad("not an object");
  const auto& o = v.get_object();
  Presence p;
  if (!readString(o, "k", p.kind) || !readString(o, "node", p.node) || !readString(o, "inst", p.inst) ||
      !readInt(o, "seq", p.seq) || !readString(o, "wallet", p.wallet) || !readInt(o, "part", p.part) ||
      !readInt(o, "parts", p.parts))
    return bad("wrong type");
  if (p.parts == 0 || p.part >= p.parts)
    return bad("bad part number");
  if (p.kind != "state" && p.kind != "sync" && p.kind != "hb" && p.kind != "bye")
    return bad("unknown kind");
  if (p.inst.empty())
    return bad("no instance");
  if (auto it = o.find("devices"); it != o.end() && !it->value().is_null())
  {
    if (!it->value().is_array())
      return bad("devices not a list");
    for (const auto& dv : it->value().get_array())
    {
      Device d;
      if (!readDevice(dv, d))
        return bad("bad device");
      p.devices.push_back(std::move(d));
    }
  }
  return p;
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
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, s.size()).ptr;
  out.append(digits, end);
  out.push_back(':');
  out.append(s);
}

} // namespace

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
  for (std::string_view rest = *targets; !rest.empty();)
    if (!takeCounted(rest))
      return std::nullopt;
  return GroupFrame{*wallet, *targets, bytes};
}

void appendToBatch(std::string& batch, std::string_view frame)
{
  if (batch.empty())
    batch.push_back('B');
  appendCounted(batch, frame);
}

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
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  if (ec || !v.is_object())
    return common::Error("cluster: bad peer record");
  StoredPeer s;
  const auto& top = v.get_object();
  auto peer = top.find("peer");
  if (!readString(top, "wallet", s.wallet) || peer == top.end() || !peer->value().is_object())
    return common::Error("cluster: bad peer record");
  const auto& o = peer->value().get_object();
  mesh::Peer& p = s.peer;
  if (!readString(o, "id", p.ID) || !readString(o, "name", p.Name) || !readString(o, "role", p.Role) ||
      !readString(o, "publicKey", p.PublicKey) || !readString(o, "meshIP", p.MeshIP) ||
      !readString(o, "endpoint", p.Endpoint) || !readInt(o, "lastSeen", p.LastSeen) || p.PublicKey.empty() ||
      p.MeshIP.empty())
    return common::Error("cluster: bad peer record");
  return s;
}

std::string peerKey(std::string_view wallet, std::string_view publicKey)
{
  return fmt::format("peer.{}.{}", walletToken(wallet), sha256Hex(publicKey));
}

std::string addressKey(std::string_view wallet, std::uint32_t ipv4)
{
  return fmt::format("addr.{}.{:08x}", walletToken(wallet), ipv4);
}

} // namespace hub::cluster
