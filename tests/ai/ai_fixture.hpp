#pragma once
// What the /ai tests share: calling the handler, and the reply a mock
// Messages API gives.

#include "common/mock_http_server.hpp"
#include "http/route_call.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hub::ai {

inline std::optional<http::Response> call(const http::Handler& h, const http::Request& req,
                                          std::function<bool()> cancelWhen = nullptr)
{
  return testkit::callHandler(h, req, std::chrono::seconds(5), std::move(cancelWhen));
}

/// A successful Messages API reply whose "content" is `contentJson`.
inline testkit::MockReply messageReply(std::string contentJson)
{
  return testkit::MockReply{200,
                            "",
                            {{"Content-Type", "application/json"}},
                            R"({"id":"msg_1","type":"message","role":"assistant","content":)" + contentJson +
                                "}",
                            false};
}

} // namespace hub::ai
