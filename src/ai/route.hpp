#pragma once
// POST /ai: forwards a dashboard conversation to the Anthropic Messages API
// under the hub's key and answers with the reply text.

#include "ai/upstream.hpp"
#include "http/router.hpp"
#include "http/types.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace hub::ai {

/// The largest request body /ai takes (the Messages API's own request
/// limit); a larger one is answered 413 "request body too large". Register
/// the route with this as its body limit so the server never buffers more.
inline constexpr std::size_t maxRequestBody = 32 * 1024 * 1024;

/// The /ai handler. `token` empty: no token required. `apiKey` empty: every
/// POST past the token check answers 503. Cannot fail.
http::Handler NewAIHandler(std::string token, std::string apiKey, std::string model);

/// Same, with the Messages API client given (tests; null acts as no key).
http::Handler NewAIHandler(std::string token, std::shared_ptr<const MessagesClient> client,
                           std::string model);

/// The body /ai takes: up to maxRequestBody plus one byte (so the handler
/// still answers an oversized body itself, with the route's CORS headers),
/// read only after the pre-flight, method, token and configuration checks
/// have passed on the header alone. `configured`: an AI key is set.
http::Body aiBody(std::string token, bool configured);

/// The reply /ai gives from the request header alone: 204 for a pre-flight,
/// 405, 401 or 503; nullopt when the body is needed. Carries the CORS headers.
std::optional<http::Response> headerReply(const std::string& token, bool configured,
                                          const http::Request& req);

} // namespace hub::ai
