/*
 * Fills a caller's response in place. In both reply helpers prepare_payload() comes last, because
 * it derives the length header from the body as it then stands.
 */
#include "common/http_reply.hpp"

#include <boost/beast/http/field.hpp>

namespace hub::common {

namespace http = boost::beast::http;

void plainError(HttpResponse& res, http::status status, std::string_view message)
{
  res.result(status);
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  std::string body;
  // The extra byte leaves room for the newline without a second allocation.
  body.reserve(message.size() + 1);
  body.append(message);
  body += '\n';
  res.body().reset();
  res.body() = std::move(body);
  res.prepare_payload();
}

void jsonReply(HttpResponse& res, std::string json)
{
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  json += '\n';
  res.body().reset();
  res.body() = std::move(json);
  res.prepare_payload();
}

void setCors(HttpResponse& res, std::string_view methods, std::string_view headers)
{
  // set() replaces a field of the same name, so calling this twice leaves one of each.
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, methods);
  res.set(http::field::access_control_allow_headers, headers);
}

} // namespace hub::common
