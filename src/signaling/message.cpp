/*
 * Turns client JSON into Inbound records and the hub's outgoing records into JSON text. Decoding
 * is one pass over the payload: decodeInbound checks the outer shape, readObject walks the keys,
 * and fieldFor picks the member each value goes to. Encoding goes through common::JsonWriter,
 * except device lists, which DevicesWriter builds by appending to one string. Rosters are encoded
 * apart from the message around them, so the same array text can be spliced into several messages.
 */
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
  // A key that cannot be folded counts as unknown: its value is skipped and the message goes on.
  if (!common::foldKey(key, scratch))
    return Field::none;
  struct Entry
  {
    std::string_view name;
    Field field;
  };
  // Names are compared exactly with the folded key, so an entry must be spelled in folded form:
  // "publickey", not "publicKey".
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

// Returns null for none, targets and data, which readObject handles before it calls this. A new
// text field needs a case here as well as a table entry, because the caller dereferences the
// result unchecked.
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
  // A repeated key replaces the earlier list instead of adding to it, and a later null leaves it
  // empty.
  targets.clear();
  if (s.peek() == 'n')
    return s.null();
  if (!s.consume('['))
    return false;
  s.skipSpace();
  // The empty array is accepted only here. Inside the loop an element must follow, so ["a",] fails
  // at the closing bracket.
  if (s.consume(']'))
    return true;
  for (;;)
  {
    s.skipSpace();
    // The element is added before its value is known, so ["a",null] gives two targets, the second
    // empty.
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

// Expects the opening brace to be consumed already. On failure the record may be half filled;
// decodeInbound then returns the error in its place.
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
      // The value is still scanned, so broken JSON under an unknown key fails the whole message.
      if (!s.value(1, nullptr))
        return false;
    }
    else if (f == Field::data)
    {
      m.Data.clear();
      // Compacting rarely grows a payload, so one allocation usually holds it.
      m.Data.reserve(s.remaining());
      // A null is kept here as the text "null", whereas the text fields below turn it into an
      // empty string.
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
        // Needed for repeated keys: {"id":"a","id":null} must end with an empty ID.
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
  // Only white space may follow the value, so "{} {}" is refused although its first object is
  // complete.
  if (!ok || !s.atEnd())
    return invalidJson();
  return m;
}

namespace {

constexpr std::size_t sinceSize = 20; // 2026-03-01T09:30:00Z

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), so that a list row costs no gmtime_r and strftime.
struct Civil
{
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z)
{
  // Moves day zero to 1 March of year 0. Years then start in March and a leap day comes last,
  // where it shifts no other month.
  z += 719468;
  // Division truncates toward zero, so negative days are biased to round down: -1 belongs to era
  // -1, not 0. An era is 400 years, or 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01, doe is 135080, yoe 369, doy
  // 306 and mp 10, which gives day 1 of month 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 4 * 400 + 1 = 1970.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Fills exactly `width` characters from the right, padding with zeros (7 in two places is "07"),
// and writes no terminator.
void digits(char* at, unsigned value, int width)
{
  for (int i = width - 1; i >= 0; --i, value /= 10)
    at[i] = static_cast<char>('0' + value % 10);
}

// Writes the since text into `out` and returns true for the years of four
// digits (all a nanosecond clock reaches); others are left to strftime,
// whose %Y writes them its own way.
bool formatSinceFast(std::chrono::system_clock::time_point t, char (&out)[sinceSize])
{
  using namespace std::chrono;
  const std::int64_t secs = floor<seconds>(t).time_since_epoch().count();
  // Rounds down before 1970 too, which keeps `rest` within 0 to 86399: second -1 is day -1 with
  // rest 86399, or 23:59:59.
  const std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const auto rest = static_cast<unsigned>(secs - days * 86400);
  const Civil c = civilFromDays(days);
  if (c.year < 1000 || c.year > 9999)
    return false;
  digits(out, static_cast<unsigned>(c.year), 4);
  out[4] = '-';
  digits(out + 5, c.month, 2);
  out[7] = '-';
  digits(out + 8, c.day, 2);
  out[10] = 'T';
  digits(out + 11, rest / 3600, 2);
  out[13] = ':';
  digits(out + 14, rest / 60 % 60, 2);
  out[16] = ':';
  digits(out + 17, rest % 60, 2);
  out[19] = 'Z';
  return true;
}

} // namespace

std::string formatSince(std::chrono::system_clock::time_point t)
{
  char fast[sinceSize];
  // The buffer has no terminator, so the length must be passed.
  if (formatSinceFast(t, fast))
    return std::string(fast, sinceSize);
  return common::formatUtc(t, "%Y-%m-%dT%H:%M:%SZ");
}

DevicesWriter::DevicesWriter(std::size_t rows)
{
  out_.reserve(32 + 160 * rows);
  out_.append(R"({"type":"devices","devices":[)");
}

// Leaves the row's object open; both row overloads add "since" and the closing brace.
void DevicesWriter::begin(std::string_view id, std::string_view name, std::string_view role,
                          std::string_view platform, std::string_view version, std::string_view wallet)
{
  out_.append(first_ ? R"({"id":)" : R"(,{"id":)");
  first_ = false;
  common::appendJsonString(out_, id);
  out_.append(R"(,"name":)");
  common::appendJsonString(out_, name);
  out_.append(R"(,"role":)");
  common::appendJsonString(out_, role);
  member(R"(,"platform":)", platform);
  member(R"(,"version":)", version);
  member(R"(,"wallet":)", wallet);
}

// The key is appended as it stands, so it must bring its own leading comma, quotes and colon. The
// comma is right because "id" always comes first.
void DevicesWriter::member(std::string_view key, std::string_view value)
{
  if (value.empty())
    return;
  out_.append(key);
  common::appendJsonString(out_, value);
}

void DevicesWriter::row(std::string_view id, std::string_view name, std::string_view role,
                        std::string_view platform, std::string_view version, std::string_view wallet,
                        std::chrono::system_clock::time_point since)
{
  begin(id, name, role, platform, version, wallet);
  if (since != std::chrono::system_clock::time_point{})
  {
    char fast[sinceSize];
    if (formatSinceFast(since, fast))
      member(R"(,"since":)", std::string_view(fast, sinceSize));
    else
      member(R"(,"since":)", formatSince(since));
  }
  out_.push_back('}');
}

void DevicesWriter::row(std::string_view id, std::string_view name, std::string_view role,
                        std::string_view platform, std::string_view version, std::string_view wallet,
                        std::string_view since)
{
  begin(id, name, role, platform, version, wallet);
  member(R"(,"since":)", since);
  out_.push_back('}');
}

std::string DevicesWriter::take()
{
  out_.append("]}");
  // The move is explicit because out_ is a member, which a plain return would copy.
  return std::move(out_);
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
  DevicesWriter w(m.List.size());
  for (const auto& d : m.List)
    w.row(d);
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

// The array text is spliced in as given, so it must be complete JSON; an empty roster is "[]", not
// empty text.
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
  // Splicing in empty text would leave the "data" key without a value.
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
