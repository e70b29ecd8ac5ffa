#pragma once
// The reply shapes and headers shared by the hub's HTTP routes.

#include "common/reply_body.hpp"

#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

namespace hub::common {

using HttpResponse = boost::beast::http::response<ReplyBody>;

/// Plain-text error reply: `status`, Content-Type "text/plain; charset=utf-8",
/// X-Content-Type-Options "nosniff", any earlier Content-Length dropped, body
/// `message` + "\n". Headers set before (CORS) stay.
void plainError(HttpResponse& res, boost::beast::http::status status, std::string_view message);

/// JSON reply: status 200, Content-Type "application/json", body `json` + "\n".
/// `json` must come from JsonWriter, which applies the hub's escaping.
void jsonReply(HttpResponse& res, std::string json);

/// The CORS headers of a route open to any origin: Access-Control-Allow-Origin
/// "*", and the given Allow-Methods and Allow-Headers lists.
void setCors(HttpResponse& res, std::string_view methods, std::string_view headers);

} // namespace hub::common
