#include "ai/codec.hpp"

#include "common/json_events.hpp"
#include "common/json_key.hpp"
#include "common/json_writer.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace hub::ai {

namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;

const common::Error badJson("bad json");
using error_code = boost::system::error_code;

// Result<std::string> cannot take a bare string: Error is constructible from one too.
common::Result<std::string> textResult(std::string s)
{
  return common::Result<std::string>(boost::system::in_place_value, std::move(s));
}

// Decodes an AIRequest straight from the parser's events, so every value is
// checked, also one whose key repeats later: a DOM keeps only one of the
// repeats, and a wrong type in the one it drops would pass unseen.
class RequestDecoder : public common::JsonEvents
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

std::string statusText(unsigned status, std::string_view reason)
{
  if (!reason.empty())
    return std::string(reason);
  if (status == 529)
    return "Overloaded";
  auto known = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return known == "<unknown-status>" ? std::string{} : std::string(known);
}

} // namespace

common::Result<AIRequest> decodeAIRequest(std::string_view body)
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

std::int64_t maxTokensFor(std::int64_t requested) noexcept
{
  return requested >= 1 && requested <= 2048 ? requested : 1024;
}

std::string messagesBody(const AIRequest& req, std::string_view model)
{
  common::JsonWriter w;
  w.beginObject();
  w.member("model", model);
  w.member("max_tokens", maxTokensFor(req.MaxTokens));
  if (!req.System.empty())
  {
    w.key("system").beginArray();
    w.beginObject().member("type", "text").member("text", req.System).endObject();
    w.endArray();
  }
  w.key("messages").beginArray();
  for (const auto& m : req.Messages)
  {
    w.beginObject().member("role", "user").key("content").beginArray();
    w.beginObject().member("type", "text").member("text", m.Content).endObject();
    w.endArray().endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

common::Result<std::string> replyText(std::string_view body)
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

common::Error upstreamFailure(unsigned status, std::string_view reason, std::string_view body)
{
  std::string line = std::to_string(status);
  auto text = statusText(status, reason);
  if (!text.empty())
    line += " " + text;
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

} // namespace hub::ai
