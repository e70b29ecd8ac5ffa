// The /ai request body decoder on arbitrary bytes. Decoding must return a
// request or "bad json", never crash; whatever it accepts must turn into an
// upstream body that is valid JSON with max_tokens inside 1..2048.
#include "ai/codec.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view body(reinterpret_cast<const char*>(data), size);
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
