#include "signaling/message.hpp"

#include "common/json_key.hpp"
#include "common/json_scan.hpp"
#include "common/json_writer.hpp"
#include "common/time.hpp"

namespace hub::signaling {
namespace {

enum class Field
{
  none,
  type,
  role,
  id,
  name,
  platform,
  version,
  wallet,
  signature,
  to,
  targets,
  data,
  publicKey,
  endpoint,
};

// Folds the key once (the hub's one rule, common::foldKey) rather than
// matching it against every name in turn: this runs for every key of every
// relayed message.
Field fieldFor(std::string_view key, std::string& scratch)
{
  if (!common::foldKey(key, scratch))
    return Field::none;
  struct Entry
  {
    std::string_view name;
    Field field;
  };
  static constexpr Entry table[] = {
      {"type", Field::type},         {"role", Field::role},           {"id", Field::id},
      {"name", Field::name},         {"platform", Field::platform},   {"version", Field::version},
      {"wallet", Field::wallet},     {"signature", Field::signature}, {"to", Field::to},
      {"targets", Field::targets},   {"data", Field::data},           {"publickey", Field::publicKey},
      {"endpoint", Field::endpoint},
  };
  for (const auto& e : table)
    if (e.name == scratch)
      return e.field;
  return Field::none;
}

std::string* stringField(Inbound& m, Field f)
{
  switch (f)
  {
  case Field::type:
    return &m.Type;
  case Field::role:
    return &m.Role;
  case Field::id:
    return &m.ID;
  case Field::name:
    return &m.Name;
  case Field::platform:
    return &m.Platform;
  case Field::version:
    return &m.Version;
  case Field::wallet:
    return &m.Wallet;
  case Field::signature:
    return &m.Signature;
  case Field::to:
    return &m.To;
  case Field::publicKey:
    return &m.PublicKey;
  case Field::endpoint:
    return &m.Endpoint;
  default:
    return nullptr;
  }
}

// "targets": an array of strings, or null. A null element reads as an empty
// text, as null does for any text field.
bool readTargets(common::JsonScanner& s, std::vector<std::string>& targets)
{
  targets.clear();
  if (s.peek() == 'n')
    return s.null();
  if (!s.consume('['))
    return false;
  s.skipSpace();
  if (s.consume(']'))
    return true;
  for (;;)
  {
    s.skipSpace();
    std::string& t = targets.emplace_back();
    if (s.peek() == 'n')
    {
      if (!s.null())
        return false;
    }
    else if (s.peek() != '"' || !s.decodeString(t))
      return false;
    s.skipSpace();
    if (s.consume(']'))
      return true;
    if (!s.consume(','))
      return false;
  }
}

bool readObject(common::JsonScanner& s, Inbound& m)
{
  std::string key;
  std::string folded;
  s.skipSpace();
  if (s.consume('}'))
    return true;
  for (;;)
  {
    s.skipSpace();
    if (s.peek() != '"' || !s.decodeString(key))
      return false;
    s.skipSpace();
    if (!s.consume(':'))
      return false;
    s.skipSpace();
    const Field f = fieldFor(key, folded);
    if (f == Field::none)
    {
      if (!s.value(1, nullptr))
        return false;
    }
    else if (f == Field::data)
    {
      m.Data.clear();
      // Compacting rarely grows a payload, so one allocation usually holds it.
      m.Data.reserve(s.remaining());
      if (!s.value(1, &m.Data))
        return false;
    }
    else if (f == Field::targets)
    {
      if (!readTargets(s, m.Targets))
        return false;
    }
    else
    {
      std::string* field = stringField(m, f);
      if (s.peek() == 'n')
      {
        if (!s.null())
          return false;
        field->clear();
      }
      else if (s.peek() != '"' || !s.decodeString(*field))
        return false; // the wrong type, or a broken string
    }
    s.skipSpace();
    if (s.consume('}'))
      return true;
    if (!s.consume(','))
      return false;
  }
}

const common::Error& invalidJson()
{
  static const common::Error e("invalid json");
  return e;
}

void writeDevice(common::JsonWriter& w, const DeviceInfo& d)
{
  w.beginObject();
  w.member("id", d.ID);
  w.member("name", d.Name);
  w.member("role", d.Role);
  w.memberOmitEmpty("platform", d.Platform);
  w.memberOmitEmpty("version", d.Version);
  w.memberOmitEmpty("wallet", d.Wallet);
  w.memberOmitEmpty("since", d.Since);
  w.endObject();
}

void writePeers(common::JsonWriter& w, const std::vector<mesh::Peer>& peers)
{
  w.beginArray();
  for (const auto& p : peers)
    mesh::writeJson(w, p);
  w.endArray();
}

} // namespace

common::Result<Inbound> decodeInbound(std::string_view payload)
{
  Inbound m;
  common::JsonScanner s(payload);
  s.skipSpace();
  bool ok;
  if (s.peek() == 'n')
    ok = s.null();
  else
    ok = s.consume('{') && readObject(s, m);
  s.skipSpace();
  if (!ok || !s.atEnd())
    return invalidJson();
  return m;
}

std::string formatSince(std::chrono::system_clock::time_point t)
{
  return common::formatUtc(t, "%Y-%m-%dT%H:%M:%SZ");
}

std::string marshal(const Challenge& m)
{
  common::JsonWriter w(32 + m.Nonce.size());
  w.beginObject().member("type", "challenge").member("nonce", m.Nonce).endObject();
  return w.take();
}

std::string marshal(const Registered& m)
{
  common::JsonWriter w(32 + m.ID.size());
  w.beginObject().member("type", "registered").member("id", m.ID).endObject();
  return w.take();
}

std::string marshal(const Devices& m)
{
  common::JsonWriter w(32 + 96 * m.List.size());
  w.beginObject().member("type", "devices").key("devices").beginArray();
  for (const auto& d : m.List)
    writeDevice(w, d);
  w.endArray().endObject();
  return w.take();
}

std::string marshal(const ErrorMsg& m)
{
  common::JsonWriter w(32 + m.Type.size() + m.Message.size());
  w.beginObject().member("type", m.Type).member("message", m.Message).endObject();
  return w.take();
}

std::string marshal(const ICEMsg& m)
{
  common::JsonWriter w(128);
  w.beginObject().member("type", "ice").key("iceServers").beginArray();
  for (const auto& s : m.IceServers)
    ice::writeJson(w, s);
  w.endArray().endObject();
  return w.take();
}

std::string marshal(const PeersMsg& m)
{
  return marshalPeers(encodePeerArray(m.Peers));
}

std::string encodePeerArray(const std::vector<mesh::Peer>& peers)
{
  common::JsonWriter w(2 + 160 * peers.size());
  writePeers(w, peers);
  return w.take();
}

std::string marshalPeers(std::string_view array)
{
  common::JsonWriter w(32 + array.size());
  w.beginObject().member("type", "peers").key("peers").raw(array).endObject();
  return w.take();
}

std::string marshalEnrolled(const mesh::Peer& self, std::string_view cidr, std::string_view array)
{
  common::JsonWriter w(256 + array.size());
  w.beginObject().member("type", "enrolled").key("self");
  mesh::writeJson(w, self);
  w.member("cidr", cidr).key("peers").raw(array).endObject();
  return w.take();
}

std::string marshal(const Relayed& m)
{
  common::JsonWriter w(40 + m.Type.size() + m.From.size() + m.Data.size());
  w.beginObject().member("type", m.Type).member("from", m.From).key("data");
  if (m.Data.empty())
    w.null();
  else
    w.raw(m.Data);
  w.endObject();
  return w.take();
}

std::string marshal(const Enrolled& m)
{
  return marshalEnrolled(m.Self, m.CIDR, encodePeerArray(m.Peers));
}

} // namespace hub::signaling
