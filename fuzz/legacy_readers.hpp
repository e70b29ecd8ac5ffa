#pragma once
// The readers the hub had before JsonReader, kept only to check the new ones
// against them; inline so that each fuzz target takes what it uses.

#include "ai/codec.hpp"
#include "anyone/codec.hpp"
#include "cluster/wire.hpp"
#include "common/json_key.hpp"
#include "common/json_writer.hpp"
#include "common/quote.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace hub::legacy {
using namespace hub::ai;
using namespace hub::anyone;
using namespace hub::cluster;
namespace json = boost::json;
using error_code = boost::system::error_code;
using common::Error;

struct JsonEvents
{
  using error_code = boost::system::error_code;

  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

namespace ai_old {
const common::Error badJson("bad json");
using error_code = boost::system::error_code;

// Result<std::string> cannot take a bare string: Error is constructible from one too.
inline common::Result<std::string> textResult(std::string s)
{
  return common::Result<std::string>(boost::system::in_place_value, std::move(s));
}

// Decodes an AIRequest straight from the parser's events, so every value is
// checked, also one whose key repeats later: a DOM keeps only one of the
// repeats, and a wrong type in the one it drops would pass unseen.
class RequestDecoder : public JsonEvents
{
public:
  AIRequest req;

  bool on_object_begin(error_code& ec) { return open(Kind::Object, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code& ec) { return open(Kind::Array, ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(std::string_view s, std::size_t, error_code&)
  {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&)
  {
    key_.append(s);
    onKey();
    key_.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, error_code& ec)
  {
    if (!check(Kind::String, ec))
      return false;
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code& ec)
  {
    if (!check(Kind::String, ec))
      return false;
    text_.append(s);
    if (ignored_ == 0 && want_ == Want::String)
      *target() = std::move(text_);
    text_.clear();
    return scalarDone();
  }
  bool on_int64(std::int64_t v, std::string_view, error_code& ec)
  {
    if (!check(Kind::Int, ec))
      return false;
    if (ignored_ == 0 && want_ == Want::Int)
      req.MaxTokens = v;
    return scalarDone();
  }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec)
  {
    return check(Kind::Other, ec) && scalarDone();
  }
  bool on_double(double, std::string_view, error_code& ec) { return check(Kind::Other, ec) && scalarDone(); }
  bool on_bool(bool, error_code& ec) { return check(Kind::Other, ec) && scalarDone(); }
  bool on_null(error_code&)
  {
    if (ignored_ == 0 && want_ == Want::Message)
      req.Messages.emplace_back(); // a null turn still counts, with empty fields
    return scalarDone();
  }

private:
  enum class Kind
  {
    Object,
    Array,
    String,
    Int,
    Null,
    Other
  };
  // What the next value must be, from the key (or array) it belongs to.
  enum class Want
  {
    Document,
    Ignore,
    String,
    Messages,
    Int,
    Message
  };
  enum class Frame
  {
    Top,
    Messages,
    Message
  };
  enum class Slot
  {
    System,
    Role,
    Content
  };

  std::string* target()
  {
    if (slot_ == Slot::System)
      return &req.System;
    return slot_ == Slot::Role ? &req.Messages.back().Role : &req.Messages.back().Content;
  }

  bool check(Kind k, error_code& ec)
  {
    if (ignored_ > 0 || k == Kind::Null)
      return true;
    bool ok = false;
    switch (want_)
    {
    case Want::Document:
      ok = k == Kind::Object;
      break;
    case Want::Ignore:
      ok = true;
      break;
    case Want::String:
      ok = k == Kind::String;
      break;
    case Want::Messages:
      ok = k == Kind::Array;
      break;
    case Want::Int:
      ok = k == Kind::Int;
      break;
    case Want::Message:
      ok = k == Kind::Object;
      break;
    }
    if (!ok)
      ec = json::error::syntax;
    return ok;
  }

  bool open(Kind k, error_code& ec)
  {
    if (!check(k, ec))
      return false;
    if (ignored_ > 0 || want_ == Want::Ignore)
    {
      ++ignored_;
      return true;
    }
    switch (want_)
    {
    case Want::Document:
      frames_.push_back(Frame::Top);
      break;
    case Want::Messages:
      req.Messages.clear(); // a repeated key replaces the list, as for the other fields
      frames_.push_back(Frame::Messages);
      want_ = Want::Message;
      break;
    case Want::Message:
      req.Messages.emplace_back();
      frames_.push_back(Frame::Message);
      break;
    default:
      break;
    }
    return true;
  }

  bool close()
  {
    if (ignored_ > 0)
      --ignored_;
    else if (!frames_.empty())
      frames_.pop_back();
    return scalarDone();
  }

  // A value ended: what comes next in its container is a key, or another
  // element of the messages list.
  bool scalarDone()
  {
    if (ignored_ > 0)
      return true;
    want_ = !frames_.empty() && frames_.back() == Frame::Messages ? Want::Message : Want::Ignore;
    return true;
  }

  void onKey()
  {
    auto field = [&](std::string_view name) { return common::keyIs(key_, name); };
    want_ = Want::Ignore;
    if (frames_.empty())
      return;
    if (frames_.back() == Frame::Top)
    {
      if (field("system"))
      {
        want_ = Want::String;
        slot_ = Slot::System;
      }
      else if (field("messages"))
      {
        want_ = Want::Messages;
      }
      else if (field("maxtokens"))
      {
        want_ = Want::Int;
      }
    }
    else if (frames_.back() == Frame::Message)
    {
      if (field("role"))
      {
        want_ = Want::String;
        slot_ = Slot::Role;
      }
      else if (field("content"))
      {
        want_ = Want::String;
        slot_ = Slot::Content;
      }
    }
  }

  std::vector<Frame> frames_;
  Want want_ = Want::Document;
  Slot slot_ = Slot::System;
  std::size_t ignored_ = 0;
  std::string key_;
  std::string text_;
};

inline common::Result<AIRequest> decodeAIRequest(std::string_view body)
{
  json::parse_options opts;
  // Deep nesting in keys we ignore is still valid JSON, so the parser's
  // default of 32 is too strict; the bound stays so a hostile body cannot
  // make the parser's own stack grow without end.
  opts.max_depth = 1000;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<RequestDecoder> parser(opts);
  boost::system::error_code ec;
  parser.write_some(true, body.data(), body.size(), ec);
  if (!ec && !parser.done())
    parser.write_some(false, nullptr, 0, ec);
  if (ec || !parser.done())
    return badJson;
  return std::move(parser.handler().req);
}

inline common::Result<std::string> replyText(std::string_view body)
{
  const common::Error malformed("malformed reply from the Messages API");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return malformed;
  const auto* content = v.get_object().if_contains("content");
  if (!content || content->is_null())
    return textResult({});
  if (!content->is_array())
    return malformed;
  std::string text;
  for (const auto& block : content->get_array())
  {
    if (!block.is_object())
      return malformed;
    const auto* type = block.get_object().if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text")
      continue;
    const auto* t = block.get_object().if_contains("text");
    if (t && !t->is_string())
      return malformed;
    if (t)
      text.append(t->get_string().data(), t->get_string().size());
  }
  return textResult(std::move(text));
}

inline common::Error upstreamFailure(unsigned status, std::string_view reason, std::string_view body)
{
  std::string line = std::to_string(status);
  if (!reason.empty())
    line += " " + std::string(reason);
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object())
  {
    const auto* err = v.get_object().if_contains("error");
    if (err && err->is_object())
    {
      const auto* msg = err->get_object().if_contains("message");
      if (msg && msg->is_string() && !msg->get_string().empty())
        return common::Error::wrap(line, std::string_view(msg->get_string()));
    }
  }
  return common::Error(std::move(line));
}

} // namespace ai_old

namespace anyone_old {
inline bool isBlank(char c) noexcept
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trimBlanks(std::string_view s) noexcept
{
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

inline std::string_view trimQuotes(std::string_view s) noexcept
{
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return s;
}

// Reading a reply. The parser checks the first JSON value in one pass (split
// into pieces, the same text can make it name a different error), then a
// second pass reports the value's top-level members in document order, so
// duplicate keys apply in that order. A raw value must be kept exactly as
// written, which no parser event carries: so the second pass gives the parser
// a byte at a time until a key ends, and the value after it is measured by a
// parser of its own and then handed over whole. However deep a value nests,
// each byte is parsed at most three times.

inline json::parse_options readOptions()
{
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  // Replies may nest deeper than the parser's default of 32 in keys we
  // ignore; freeing a parsed value recurses once per level, hence a bound.
  opts.max_depth = 1000;
  return opts;
}

// The length of the first JSON value of `text`, the blanks after it included.
inline common::Result<std::size_t> valueLength(std::string_view text)
{
  json::stream_parser parser({}, readOptions());
  error_code ec;
  auto used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done())
    parser.finish(ec);
  if (ec)
    return Error::wrap("decode", ec);
  return used;
}

enum class Kind
{
  None,
  Object,
  Null,
  String,
  Other
};

struct Member
{
  std::string key;
  std::string_view raw; // the value as written
  Kind kind = Kind::None;
  std::string text; // a string value, decoded
};

// The parser's events for the first value of a reply: what kind it is and,
// for an object, its members. Nested values are checked and passed over.
class TopLevel : public JsonEvents
{
public:
  Kind kind = Kind::None;
  std::vector<Member> members;
  bool keyEnded = false; // a member's key was just read; its value comes next

  bool on_object_begin(error_code&) { return open(Kind::Object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(Kind::Other); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(std::string_view s, std::size_t, error_code&)
  {
    if (atMember())
      key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&)
  {
    if (atMember())
    {
      key_.append(s);
      members.emplace_back().key = std::move(key_);
      key_.clear();
      keyEnded = true;
    }
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, error_code&) { return string(s); }
  bool on_string(std::string_view s, std::size_t, error_code&) { return string(s); }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return value(Kind::Other); }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return value(Kind::Other); }
  bool on_double(double, std::string_view, error_code&) { return value(Kind::Other); }
  bool on_bool(bool, error_code&) { return value(Kind::Other); }
  bool on_null(error_code&) { return value(Kind::Null); }

private:
  // Directly inside the top-level object, where its members' keys and values are.
  bool atMember() const noexcept { return depth_ == 1 && kind == Kind::Object; }

  bool value(Kind k)
  {
    if (depth_ == 0)
      kind = k;
    else if (atMember())
      members.back().kind = k;
    return true;
  }
  bool string(std::string_view s)
  {
    value(Kind::String);
    if (atMember())
      members.back().text.append(s);
    return true;
  }
  bool open(Kind k)
  {
    value(depth_ == 0 ? k : Kind::Other);
    ++depth_;
    return true;
  }
  bool close()
  {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// Parses the first JSON value of `body` into the parser's handler; its
// members' raw values point into `body`.
inline common::Status parseTopLevel(std::string_view body, json::basic_parser<TopLevel>& parser)
{
  auto length = valueLength(body);
  if (!length)
    return length.error();
  body = body.substr(0, *length);
  auto& top = parser.handler();
  error_code ec;
  std::size_t i = 0;
  while (!ec && i < body.size() && !parser.done())
  {
    // Only an object's keys need placing; any other value goes in one piece.
    std::size_t n = top.kind == Kind::None || top.kind == Kind::Object ? 1 : body.size() - i;
    parser.write_some(true, body.data() + i, n, ec);
    i += n;
    if (ec || !top.keyEnded)
      continue;
    top.keyEnded = false;
    // Between a key and its value JSON allows only blanks and the colon.
    auto start = body.find_first_not_of(" \t\n\r:", i);
    auto value = valueLength(body.substr(std::min(start, body.size())));
    if (!value)
      return value.error();
    top.members.back().raw = trimBlanks(body.substr(start, *value));
    parser.write_some(true, body.data() + i, start + *value - i, ec);
    i = start + *value;
  }
  if (!ec && !parser.done())
    parser.write_some(false, nullptr, 0, ec);
  if (ec)
    return Error::wrap("decode", ec);
  return {};
}

// A key read as a string: a string or null (which leaves it as it was).
inline common::Status readString(const Member& m, std::string& out)
{
  if (m.kind == Kind::Null)
    return {};
  if (m.kind != Kind::String)
    return Error::wrap("decode", Error::wrap(m.key, "not a string"));
  out = m.text;
  return {};
}

// How a reply's field is read: as a string (or null, which leaves it as it
// was), or as the raw JSON text of whatever value it holds.
enum class Read
{
  String,
  Raw
};

struct Field
{
  std::string_view name; // lower case, for common::keyIs
  Read read;
  std::string* out;
};

// Applies each member of the reply's top-level object that names one of
// `fields`, in document order, up to the first failure; null is an object
// with no members, any other kind of value is refused.
inline common::Status readFields(std::string_view body, std::initializer_list<Field> fields)
{
  json::basic_parser<TopLevel> parser(readOptions());
  auto parsed = parseTopLevel(body, parser);
  if (!parsed)
    return parsed;
  const auto& top = parser.handler();
  if (top.kind == Kind::Null)
    return {};
  if (top.kind != Kind::Object)
    return Error::wrap("decode", "reply is not an object");
  for (const auto& m : top.members)
  {
    for (const auto& f : fields)
    {
      if (!common::keyIs(m.key, f.name))
        continue;
      if (f.read == Read::Raw)
        *f.out = std::string(m.raw);
      else if (auto st = readString(m, *f.out); !st)
        return st;
      break;
    }
  }
  return {};
}

inline common::Status fromJSON(std::string_view body, TotalsReply& out)
{
  return readFields(body, {{"all", Read::String, &out.All}, {"online", Read::String, &out.Online}});
}

inline common::Status fromJSON(std::string_view body, RelayReply& out)
{
  return readFields(body, {{"fingerprint", Read::String, &out.Fingerprint},
                           {"running", Read::Raw, &out.Running},
                           {"consensus_weight", Read::Raw, &out.ConsensusWeight}});
}

inline common::Status fromJSON(std::string_view body, RewardReply& out)
{
  return readFields(body, {{"date", Read::String, &out.Date},
                           {"tokensymbol", Read::String, &out.TokenSymbol},
                           {"amount", Read::Raw, &out.Amount}});
}

} // namespace anyone_old

namespace cluster_old {
inline common::Error bad(std::string_view why)
{
  return common::Error::wrap("cluster: bad presence", why);
}

// Reads `key` of `o` into `out`: missing or null leaves it empty, another
// type fails.
inline bool readString(const boost::json::object& o, std::string_view key, std::string& out)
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

inline bool readDevice(const boost::json::value& v, Device& d)
{
  if (!v.is_object())
    return false;
  const auto& o = v.get_object();
  return readString(o, "id", d.id) && readString(o, "name", d.name) && readString(o, "role", d.role) &&
         readString(o, "platform", d.platform) && readString(o, "version", d.version) &&
         readString(o, "wallet", d.wallet) && readString(o, "since", d.since) && readInt(o, "at", d.at);
}

inline common::Result<Presence> decodePresence(std::string_view bytes)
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

inline common::Result<StoredPeer> decodePeer(std::string_view bytes)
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

} // namespace cluster_old

/// What makes an input one the old readers were known to read otherwise:
/// they differ there on purpose, so the differential leaves such inputs out.
struct Shape : JsonEvents
{
  std::vector<std::string_view> names;        // field names as the hub writes them
  std::vector<std::vector<std::string>> open; // folded known keys per open object
  std::size_t depth = 0, maxDepth = 0;
  bool caseVariant = false; // a known key in other letters ("K", "Wallet")
  bool repeated = false;    // a known key twice in one object
  std::string key;

  bool on_object_begin(error_code&)
  {
    open.emplace_back();
    maxDepth = std::max(maxDepth, ++depth);
    return true;
  }
  bool on_object_end(std::size_t, error_code&)
  {
    open.pop_back();
    --depth;
    return true;
  }
  bool on_array_begin(error_code&)
  {
    maxDepth = std::max(maxDepth, ++depth);
    return true;
  }
  bool on_array_end(std::size_t, error_code&)
  {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&)
  {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&)
  {
    key.append(s);
    std::string folded;
    if (common::foldKey(key, folded))
      for (auto n : names)
      {
        std::string fn;
        common::foldKey(n, fn);
        if (fn != folded)
          continue;
        caseVariant |= key != n;
        auto& seen = open.back();
        repeated |= std::find(seen.begin(), seen.end(), folded) != seen.end();
        seen.push_back(folded);
      }
    key.clear();
    return true;
  }
};

/// Whether the old and the new readers must agree on `text`: valid UTF-8,
/// no escaped surrogate, no deeper than `depthLimit`, and known keys spelled
/// as the hub writes them, each once per object (when `strictKeys`).
inline bool comparable(std::string_view text, std::initializer_list<std::string_view> names, bool strictKeys,
                       std::size_t depthLimit)
{
  for (std::size_t i = 0; i < text.size();)
  {
    std::size_t len = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80 && common::decodeUtf8(text.substr(i), len) < 0)
      return false;
    i += len;
  }
  for (std::size_t i = 0; (i = text.find("\\u", i)) != std::string_view::npos; i += 2)
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos)
      return false;
  // Boost.JSON refuses a number beyond a double's range; JSON does not.
  for (std::size_t i = 0, run = 0; i < text.size(); ++i)
  {
    run = text[i] >= '0' && text[i] <= '9' ? run + 1 : 0;
    if (run >= 300)
      return false;
    if ((text[i] == 'e' || text[i] == 'E') && i + 1 < text.size())
    {
      std::size_t j = i + 1;
      if (text[j] == '+' || text[j] == '-')
        ++j;
      std::size_t digits = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9')
        ++j, ++digits;
      if (digits >= 3)
        return false;
    }
  }
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 100000;
  json::basic_parser<Shape> parser(opts);
  parser.handler().names = names;
  error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  const auto& h = parser.handler();
  if (h.maxDepth > depthLimit)
    return false;
  return !strictKeys || (!h.caseVariant && !h.repeated);
}

} // namespace hub::legacy
