// The /ai request body decoder on arbitrary bytes. Decoding must return a
// request or "bad json", never crash; whatever it accepts must turn into an
// upstream body that is valid JSON with max_tokens inside 1..2048.
#include "ai/codec.hpp"

#include "legacy_readers.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

std::string escaped(std::string_view s)
{
  std::string out;
  hub::common::appendJsonString(out, s);
  return out;
}

void differential(std::string_view body)
{
  namespace old = hub::legacy::ai_old;
  if (hub::legacy::comparable(body, {}, false, 1000))
  {
    auto a = hub::ai::decodeAIRequest(body);
    auto b = old::decodeAIRequest(body);
    if (a.has_value() != b.has_value())
      __builtin_trap();
    if (a)
    {
      if (hub::ai::messagesBody(*a, "m") != hub::ai::messagesBody(*b, "m") || a->MaxTokens != b->MaxTokens ||
          a->Messages.size() != b->Messages.size())
        __builtin_trap();
      for (std::size_t i = 0; i < a->Messages.size(); ++i)
        if (escaped(a->Messages[i].Role) != escaped(b->Messages[i].Role))
          __builtin_trap();
    }
  }
  if (hub::legacy::comparable(body, {"content", "type", "text", "error", "message"}, true, 32))
  {
    auto a = hub::ai::replyText(body);
    auto b = old::replyText(body);
    if (a.has_value() != b.has_value() || (a && *a != *b))
      __builtin_trap();
    if (hub::ai::upstreamFailure(500, "x", body).text() != old::upstreamFailure(500, "x", body).text())
      __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view body(reinterpret_cast<const char*>(data), size);
  differential(body);
  auto req = hub::ai::decodeAIRequest(body);
  if (!req)
  {
    if (req.error().text() != "bad json")
      __builtin_trap();
    return 0;
  }
  auto tokens = hub::ai::maxTokensFor(req->MaxTokens);
  if (tokens < 1 || tokens > 2048)
    __builtin_trap();

  boost::system::error_code ec;
  auto upstream = boost::json::parse(hub::ai::messagesBody(*req, "m"), ec);
  if (ec || !upstream.is_object())
    __builtin_trap();
  const auto& msgs = upstream.as_object().at("messages").as_array();
  if (msgs.size() != req->Messages.size())
    __builtin_trap();
  if (req->System.empty() == upstream.as_object().contains("system"))
    __builtin_trap();
  return 0;
}
