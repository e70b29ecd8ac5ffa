/*
 * Covers the handler's dealings with the Messages API: which failures are tried again, how a final
 * failure is reported to the caller, what happens when the caller leaves early, and where the base
 * address comes from. The mocks are scripted per test. In the retry and failure tests the API key
 * selects the script, because it reaches the mock in the x-api-key header and so needs no extra
 * channel. Failures that remain come back as 502 with a line of text.
 */
#include "ai/route.hpp"

#include "ai/ai_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace hub::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testkit::makeRequest;
using testkit::MockHttpServer;
using testkit::MockReply;
using testkit::MockRequest;

TEST(AIHandler, RetriesWhatTheSdksRetry)
{
  // Each case's key names the statuses upstream gives, one per try, in order.
  std::mutex mu;
  std::map<std::string, int> tries;
  MockHttpServer mock([&](const MockRequest& req) {
    std::string key = req.headers.at("x-api-key");
    int n;
    {
      std::lock_guard lock(mu);
      // n is the number of earlier tries with this key, so the first request reads 0. The lock
      // covers only the counter, as the rest works on local copies.
      n = tries[key]++;
    }
    // Drops a suffix such as ":wait"; without a colon, find gives npos and substr keeps the whole
    // key.
    auto statuses = key.substr(0, key.find(':'));
    std::size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i)
      at = statuses.find(',', at) == std::string::npos ? std::string::npos : statuses.find(',', at) + 1;
    // stoul stops at the comma, so "500,502" reads as 500. A list that has run out means success.
    unsigned status = at == std::string::npos ? 200 : static_cast<unsigned>(std::stoul(statuses.substr(at)));
    if (status == 200)
      return messageReply(R"([{"type":"text","text":"fine"}])");
    MockReply r{status, "", {}, R"({"type":"error","error":{"type":"x","message":"busy"}})", false};
    if (key.find(":wait") != std::string::npos)
      r.headers = {{"retry-after-ms", "30"}};
    return r;
  });
  struct Case
  {
    std::string key;
    unsigned status;
    int tries;
  };
  // For "529,529" the third try finds the list used up and gets 200. A third 529 uses up the last
  // retry, and the failure goes to the caller as 502.
  const Case cases[] = {
      {"529,529", 200, 3}, {"408", 200, 2},         {"409", 200, 2}, {"429:wait", 200, 2},
      {"500,502", 200, 3}, {"529,529,529", 502, 3}, // twice at most
      {"400", 502, 1},     {"401", 502, 1},         {"404", 502, 1}, {"413", 502, 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.key);
    auto client = std::make_shared<MessagesClient>(
        c.key, mock.baseUrl(), hub::common::HttpClientOptions{},
        MessagesClient::Retries{2, std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
    auto res = call(NewAIHandler("", client, "m"), makeRequest("POST", "/ai", "{}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status) << res->body();
    // The mock's callback writes the map, hence the lock. Indexing a key that never arrived yields
    // 0, which then fails the comparison.
    std::lock_guard lock(mu);
    EXPECT_EQ(tries[c.key], c.tries);
  }
}

TEST(AIHandler, UpstreamFailures)
{
  MockHttpServer mock([](const MockRequest& req) {
    if (req.headers.at("x-api-key") == "overloaded")
      return MockReply{529,
                       "Overloaded",
                       {},
                       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                       false};
    if (req.headers.at("x-api-key") == "bad-request")
      return MockReply{
          400,
          "",
          {},
          R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: at least one message is required"}})",
          false};
    if (req.headers.at("x-api-key") == "garbled")
      return MockReply{200, "", {}, "not json", false};
    if (req.headers.at("x-api-key") == "overloaded-bare")
      return MockReply{529,
                       "",
                       {},
                       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                       false};
    // Reached by the "plain" key. An HTML body holds no error message to quote, so the expected
    // reply ends after the reason phrase.
    return MockReply{500, "", {}, "<html>oops</html>", false};
  });
  const std::pair<std::string, std::string> cases[] = {
      {"overloaded", "ai upstream error: 529 Overloaded: Overloaded\n"},
      // No reason phrase from upstream: the hub's own text for the status.
      {"overloaded-bare", "ai upstream error: 529 Overloaded: Overloaded\n"},
      {"bad-request", "ai upstream error: 400 Bad Request: messages: at least one message is required\n"},
      {"plain", "ai upstream error: 500 Internal Server Error\n"},
      {"garbled", "ai upstream error: malformed reply from the Messages API\n"},
  };
  for (const auto& [key, reply] : cases)
  {
    auto client = std::make_shared<MessagesClient>(key, mock.baseUrl());
    auto res = call(NewAIHandler("", client, "m"), makeRequest("POST", "/ai", "{}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502u) << key;
    EXPECT_EQ(res->body(), reply);
  }

  const testkit::ClosedLoopbackPort closedPort;
  auto closed = "http://127.0.0.1:" + std::to_string(closedPort.port());
  auto refused = std::make_shared<MessagesClient>("k", closed);
  auto res = call(NewAIHandler("", refused, "m"), makeRequest("POST", "/ai", "{}"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 502u);
  // Only the start is compared, because the description of a connection error can differ between
  // systems.
  EXPECT_THAT(res->body(), StartsWith("ai upstream error: POST " + closed + "/v1/messages: connect: "));
}

TEST(AIHandler, CallerLeavingAbandonsUpstreamCall)
{
  MockHttpServer mock([](const MockRequest&) { return MockReply{200, "", {}, "", true}; });
  auto client = std::make_shared<MessagesClient>("k", mock.baseUrl());
  auto start = std::chrono::steady_clock::now();
  // The caller leaves once the mock has recorded the request, so the upstream call is already
  // under way when it is abandoned.
  auto res = call(NewAIHandler("", client, "m"), makeRequest("POST", "/ai", "{}"),
                  [&] { return !mock.requests().empty(); });
  EXPECT_TRUE(res);
  // The bound lies under the 5 seconds that the fixture's call() allows, so a timeout would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(mock.waitHangupsClosed(1, 3s));
}

TEST(AIHandler, BaseAddressFromEnvironment)
{
  MockHttpServer mock([](const MockRequest&) { return messageReply(R"([{"type":"text","text":"env"}])"); });
  ::setenv("ANTHROPIC_BASE_URL", (mock.baseUrl() + "//").c_str(), 1);
  // Both trailing slashes are trimmed; otherwise the target checked below would not be a plain
  // /v1/messages.
  EXPECT_EQ(messagesBaseUrl(), mock.baseUrl());
  // The handler takes its base address now: the request below still reaches the mock although the
  // variable has been removed by then.
  auto h = NewAIHandler("", "sk-env", "m");
  ::unsetenv("ANTHROPIC_BASE_URL");
  EXPECT_EQ(messagesBaseUrl(), "https://api.anthropic.com");

  auto res = call(h, makeRequest("POST", "/ai", "{}"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "{\"text\":\"env\"}\n");
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].headers["x-api-key"], "sk-env");
}

} // namespace
} // namespace hub::ai
