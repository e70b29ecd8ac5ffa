#include "ai/codec.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

#include <boost/beast/http/status.hpp>

namespace hub::ai {

namespace {

namespace bhttp = boost::beast::http;
using common::JsonField;
using common::JsonReader;

const common::Error badJson("bad json");

// Result<std::string> cannot take a bare string: Error is constructible from one too.
common::Result<std::string> textResult(std::string s)
{
  return common::Result<std::string>(boost::system::in_place_value, std::move(s));
}

// The reader checks every value, also one whose key repeats later, so a
// wrong type is refused wherever it stands.
constexpr JsonField<AIMessage> messageFields[] = {
    {"role", common::jsonString<&AIMessage::Role>},
    {"content", common::jsonString<&AIMessage::Content>},
};

bool readMessages(JsonReader& r, AIRequest& q)
{
  if (r.isNull())
    return r.skip();
  q.Messages.clear(); // a repeated key replaces the list, as for the other fields
  return r.array([&q](JsonReader& e) {
    // A null turn still counts, with empty fields.
    return e.object(q.Messages.emplace_back(), messageFields);
  });
}

constexpr JsonField<AIRequest> requestFields[] = {
    {"system", common::jsonString<&AIRequest::System>},
    {"messages", readMessages},
    {"maxtokens", common::jsonInteger<&AIRequest::MaxTokens>},
};

// A Messages API reply: the text of its blocks of type "text". A block of
// another type is passed over whatever it holds; a text block's "text" must
// be a string.
struct Block
{
  bool isText = false;
  bool textIsString = true;
  std::string text;
};

constexpr JsonField<Block> blockFields[] = {
    {"type",
     [](JsonReader& r, Block& b) {
       std::string type;
       b.isText = false;
       if (r.peek() != '"')
         return r.skip();
       if (!r.string(type))
         return false;
       b.isText = type == "text";
       return true;
     }},
    {"text",
     [](JsonReader& r, Block& b) {
       b.textIsString = r.peek() == '"';
       b.text.clear();
       return b.textIsString ? r.string(b.text) : r.skip();
     }},
};

bool readContent(JsonReader& r, std::string& text)
{
  text.clear();
  return r.array([&text](JsonReader& e) {
    if (e.peek() != '{')
      return e.wrongType();
    Block b;
    if (!e.object(b, blockFields))
      return false;
    if (!b.isText)
      return true;
    if (!b.textIsString)
      return e.wrongType();
    text += b.text;
    return true;
  });
}

constexpr JsonField<std::string> replyFields[] = {
    {"content", readContent},
};

// The API's own message in an error reply: {"error":{"message":"..."}}.
constexpr JsonField<std::string> apiErrorFields[] = {
    {"message",
     [](JsonReader& r, std::string& m) {
       m.clear();
       return r.peek() == '"' ? r.string(m) : r.skip();
     }},
};

constexpr JsonField<std::string> errorReplyFields[] = {
    {"error",
     [](JsonReader& r, std::string& m) {
       m.clear();
       return r.peek() == '{' ? r.object(m, apiErrorFields) : r.skip();
     }},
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
  AIRequest req;
  const auto outcome = common::readJsonObject(body, req, requestFields, common::JsonRest::ignored);
  if (outcome != common::JsonOutcome::read && outcome != common::JsonOutcome::null)
    return badJson;
  return req;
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
  std::string text;
  if (common::readJsonObject(body, text, replyFields, common::JsonRest::mustBeEmpty) !=
      common::JsonOutcome::read)
    return common::Error("malformed reply from the Messages API");
  return textResult(std::move(text));
}

common::Error upstreamFailure(unsigned status, std::string_view reason, std::string_view body)
{
  std::string line = std::to_string(status);
  auto text = statusText(status, reason);
  if (!text.empty())
    line += " " + text;
  std::string message;
  if (common::readJsonObject(body, message, errorReplyFields, common::JsonRest::mustBeEmpty) ==
          common::JsonOutcome::read &&
      !message.empty())
    return common::Error::wrap(line, message);
  return common::Error(std::move(line));
}

} // namespace hub::ai
