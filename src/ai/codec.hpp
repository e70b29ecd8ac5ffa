#pragma once
// The wire formats of /ai: the dashboard's request body, and the Messages API
// request and reply bodies built and read on its behalf.

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub::ai {

struct AIMessage
{
  std::string Role; // read and not used: every turn goes upstream as "user"
  std::string Content;
};

/// The request body. Keys match by common::foldKey (case folded); missing or
/// null keys leave a field empty.
struct AIRequest
{
  std::string System;
  std::vector<AIMessage> Messages;
  std::int64_t MaxTokens = 0;
};

/// Decodes the first JSON value of `body`; whatever follows it is ignored.
/// Fails (the caller answers "bad json") on an empty body, malformed JSON, a
/// value of the wrong type, or a "maxTokens" that is not an integer in the
/// signed 64-bit range.
common::Result<AIRequest> decodeAIRequest(std::string_view body);

/// max_tokens sent upstream: the request's value within 1..2048, else 1024.
std::int64_t maxTokensFor(std::int64_t requested) noexcept;

/// The Messages API request body for `req` under `model`.
std::string messagesBody(const AIRequest& req, std::string_view model);

/// Joins the text blocks of a Messages API reply body: one whole JSON object
/// whose "content" is a list of objects; a block of type "text" must have a
/// string "text", a block of another type is passed over.
common::Result<std::string> replyText(std::string_view body);

/// The failure of a non-200 Messages API reply: the status, its reason
/// ("529 Overloaded"), then the API's own message after ": " when it gives one.
common::Error upstreamFailure(unsigned status, std::string_view reason, std::string_view body);

} // namespace hub::ai
