/*
 * Drives the /ai handler from request to reply against a mock Messages API, and checks the request
 * decoder on its own. A handler test points a MessagesClient at an upstream address, gives it to
 * newAIHandler, sends requests through call() and compares the reply, often along with what the
 * mock recorded. Where a mock callback shares a reply or a counter with the test body, a mutex
 * guards it. Two tests use the API key as a label by which one mock tells the rows apart, since
 * the key arrives in the x-api-key header.
 */
#include "ai/ai.hpp"

#include "common/mock_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace hub::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::MockHttpServer;
using testkit::MockReply;
using testkit::MockRequest;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

const char* const noKeyText = "AI not configured (set --anthropic-key or ANTHROPIC_API_KEY)\n";

// Sets the method by its text rather than as a verb constant, so a row can send one that Beast
// does not know, such as lowercase "post". Version 11 is Beast's form of HTTP/1.1.
http::Request makeRequest(std::string_view method, std::string target, std::string body = "")
{
  http::Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.body() = std::move(body);
  return req;
}

// Each call gets an io_context of its own. Tests check that the optional holds a reply before they
// dereference it.
std::optional<http::Response> call(const http::Handler& h, const http::Request& req,
                                   std::function<bool()> cancelWhen = nullptr)
{
  asio::io_context ioc;
  return testkit::runFor(ioc, h(req), 5s, std::move(cancelWhen));
}

// Splices contentJson in unescaped, so it has to be a JSON value already: "[]" gives a body that
// ends in "content":[]}.
MockReply messageReply(std::string contentJson)
{
  return MockReply{200, "", {{"Content-Type", "application/json"}},
                   R"({"id":"msg_1","type":"message","role":"assistant","content":)" + contentJson + "}", false};
}

TEST(DecodeAIRequest, AcceptsAndRefuses)
{
  // The defaults are what an accepted body decodes to when a key is missing or null, so the row
  // {"null", true} expects an empty request.
  struct Case
  {
    std::string body;
    bool ok;
    std::string system = {};
    std::size_t messages = 0;
    std::int64_t maxTokens = 0;
  };
  // Whole numbers count only when written as integers: 2.0 and 1e3 are refused along with 2.5. The
  // range is that of int64, so -9223372036854775808 passes and 9223372036854775808, one above the
  // maximum, does not. Decoding stops after the first JSON value, which is why text after the
  // closing brace is accepted. A null inside messages still counts as one message.
  const Case cases[] = {
    {R"({"SYSTEM":"s","Messages":[{"ROLE":"assistant","content":"x"},{"content":"y"}],"maxtokens":7})", true, "s",
     2, 7},
    {R"({"system":null,"messages":null,"maxTokens":null,"other":[1,{"a":2}]})", true},
    {R"({"messages":[null]})", true, "", 1},
    {R"({"system":"a"} trailing {garbage)", true, "a"},
    {"null", true},
    {R"({"maxTokens":-9223372036854775808})", true, "", 0, INT64_MIN},
    {"", false},
    {"   ", false},
    {"{", false},
    {R"("text")", false},
    {"[]", false},
    {R"({"maxTokens":"5"})", false},
    {R"({"maxTokens":2.5})", false},
    {R"({"maxTokens":2.0})", false},
    {R"({"maxTokens":1e3})", false},
    {R"({"maxTokens":9223372036854775808})", false},
    {R"({"system":5})", false},
    {R"({"messages":{}})", false},
    {R"({"messages":["hi"]})", false},
    {R"({"messages":[{"content":1}]})", false},
    {R"({"messages":[{"role":false,"content":"x"}]})", false},
    // A repeated key: the last value counts, and every repeat is type-checked.
    {R"({"maxTokens":5,"maxTokens":9})", true, "", 0, 9},
    {R"({"maxTokens":"x","maxTokens":5})", false},
    {R"({"maxTokens":5,"MAXTOKENS":2.5})", false},
    {R"({"system":1,"system":"s"})", false},
    {R"({"messages":[1],"messages":[]})", false},
    {R"({"messages":[{"content":"a"}],"messages":[{"content":"b"},{}]})", true, "", 2},
    {R"({"messages":[{"content":"a","content":{}}]})", false},
    {R"({"system":"a","system":null})", true, "a"},
    // Nesting beyond a parser's usual default of 32, in a key that is ignored.
    {R"({"system":"deep","x":)" + std::string(100, '[') + std::string(100, ']') + "}", true, "deep"},
  };
  for (const auto& c : cases)
  {
    auto r = decodeAIRequest(c.body);
    // An assertion rather than an expectation: with the wrong outcome, the lines below would read
    // a value or an error that is not there.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r)
    {
      EXPECT_EQ(r.error().text(), "bad json");
      continue;
    }
    EXPECT_EQ(r->System, c.system) << c.body;
    EXPECT_EQ(r->Messages.size(), c.messages) << c.body;
    EXPECT_EQ(r->MaxTokens, c.maxTokens) << c.body;
  }
}

// A mock Messages API that records what it receives and answers a fixed reply.
class AIProxy : public ::testing::Test
{
protected:
  void setReply(MockReply r)
  {
    std::lock_guard lock(mu);
    upstreamReply = std::move(r);
  }

  // Declaration order matters: the mutex and the reply come before the mock because its callback
  // uses both, and so they are also destroyed after it. The client follows the mock since it needs
  // the mock's address.
  std::mutex mu;
  MockReply upstreamReply = messageReply(
    R"([{"type":"text","text":"ab"},{"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":"cd"}])");
  MockHttpServer mock{[this](const MockRequest&) {
    std::lock_guard lock(mu);
    return upstreamReply;
  }};
  std::shared_ptr<const MessagesClient> client = std::make_shared<MessagesClient>("sk-test", mock.baseUrl());

  http::Handler handler(std::string token = "") { return newAIHandler(std::move(token), client, "model-x"); }
};

TEST_F(AIProxy, ForwardsConversationAndJoinsText)
{
  auto res = call(handler(), makeRequest("POST", "/ai", R"({"system":"be brief","messages":[
      {"role":"user","content":"hi"},{"role":"assistant","content":"hello"},{"role":"user","content":"<b>?"}]})"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ((*res)[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res->body(), "{\"text\":\"abcd\"}\n");

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].headers["x-api-key"], "sk-test");
  EXPECT_EQ(seen[0].headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"model":"model-x","max_tokens":1024,"system":[{"type":"text","text":"be brief"}],"messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"hello"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"\u003cb\u003e?"}]}]})");
}

TEST_F(AIProxy, MaxTokensRuleAndAbsentSystem)
{
  // Values from 1 to 2048 pass through; those outside fall back to 1024 instead of being clamped,
  // so 2049 gives 1024 and not 2048.
  const std::pair<std::string, int> cases[] = {
    {"", 1024}, {R"(,"maxTokens":0)", 1024}, {R"(,"maxTokens":1)", 1}, {R"(,"maxTokens":2048)", 2048},
    {R"(,"maxTokens":2049)", 1024}, {R"(,"maxTokens":-5)", 1024},
  };
  auto h = handler();
  for (const auto& [extra, expected] : cases)
  {
    // extra brings its own leading comma, so the row without one still makes valid JSON. The
    // second row sends {"system":"","messages":[],"maxTokens":0}.
    auto res = call(h, makeRequest("POST", "/ai", R"({"system":"","messages":[])" + extra + "}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u) << extra;
    auto seen = mock.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body,
              R"({"model":"model-x","max_tokens":)" + std::to_string(expected) + R"(,"messages":[]})")
      << extra;
  }
}

TEST_F(AIProxy, ReplyTexts)
{
  // A reply without text blocks is still a success, with empty text. In the last row the mock
  // sends U+2028 as a JSON escape; the handler decodes it and must escape it again, together with
  // <, > and &, when it writes its own JSON.
  const std::pair<std::string, std::string> cases[] = {
    {R"([])", "{\"text\":\"\"}\n"},
    {R"([{"type":"tool_use","id":"t","name":"n","input":{}}])", "{\"text\":\"\"}\n"},
    {R"([{"type":"text","text":"<b>x</b> & \u2028"}])", "{\"text\":\"\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 \\u2028\"}\n"},
  };
  auto h = handler();
  for (const auto& [content, body] : cases)
  {
    setReply(messageReply(content));
    auto res = call(h, makeRequest("POST", "/ai", "{}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u) << content;
    EXPECT_EQ(res->body(), body) << content;
  }
}

// Each row: configuration, request, and the reply the order of checks gives.
TEST(AIHandler, OrderOfChecks)
{
  MockHttpServer mock([](const MockRequest&) { return messageReply("[]"); });
  auto client = std::make_shared<MessagesClient>("k", mock.baseUrl());
  struct Case
  {
    std::string token;
    bool key;
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string reply;
  };
  // Several rows break more than one rule, and the status shows which check comes first: method,
  // then token, then key, then body. {"tok", false, "POST", "/ai", "nope"} fails the last three
  // and gets 401. OPTIONS is answered ahead of them all. Methods are case-sensitive, so "post"
  // gets 405. In the "a b+c" row, + decodes to a space and %2B to a plus, and the first of the two
  // token parameters counts.
  const Case cases[] = {
    {"tok", false, "OPTIONS", "/ai", "", 204, ""},
    {"tok", true, "GET", "/ai?token=tok", "{}", 405, "POST only\n"},
    {"tok", true, "post", "/ai?token=tok", "{}", 405, "POST only\n"},
    {"tok", true, "HEAD", "/ai", "", 405, "POST only\n"},
    {"tok", false, "POST", "/ai", "nope", 401, "unauthorized\n"},
    {"tok", false, "POST", "/ai?token=bad", "nope", 401, "unauthorized\n"},
    {"tok", true, "POST", "/ai?token=to", "{}", 401, "unauthorized\n"},
    {"tok", true, "POST", "/ai?token=tok%", "{}", 401, "unauthorized\n"},
    {"tok", false, "POST", "/ai?token=tok", "nope", 503, noKeyText},
    {"", false, "POST", "/ai?token=anything", "nope", 503, noKeyText},
    {"tok", true, "POST", "/ai?token=tok", "nope", 400, "bad json\n"},
    {"tok", true, "POST", "/ai?token=tok", R"({"maxTokens":"5"})", 400, "bad json\n"},
    {"a b+c", true, "POST", "/ai?x=1&token=a+b%2Bc&token=other", "{}", 200, "{\"text\":\"\"}\n"},
    {"", true, "POST", "/ai?token=whatever", "{}", 200, "{\"text\":\"\"}\n"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.method + " " + c.target + " token=" + c.token + (c.key ? " key" : " nokey"));
    auto h = newAIHandler(c.token, c.key ? client : nullptr, "m");
    auto res = call(h, makeRequest(c.method, c.target, c.body));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.reply);
    EXPECT_EQ((*res)["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ((*res)["Access-Control-Allow-Methods"], "POST, OPTIONS");
    EXPECT_EQ((*res)["Access-Control-Allow-Headers"], "content-type, x-quillbrook-session");
    if (c.status >= 400)
    {
      EXPECT_EQ((*res)[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
    }
  }
  // Only the two rows that passed every check reached upstream.
  EXPECT_EQ(mock.requests().size(), 2u);
}

TEST(AIHandler, OversizedBodyRefusedBeforeDecoding)
{
  auto client = std::make_shared<MessagesClient>("k", "http://127.0.0.1:9");
  // The body is 33554433 bytes, one more than 32 MiB. Blank input is also bad JSON, so getting 413
  // and not 400 shows that the size is checked first.
  auto res = call(newAIHandler("", client, "m"), makeRequest("POST", "/ai", std::string(32 * 1024 * 1024 + 1, ' ')));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413u);
  EXPECT_EQ(res->body(), "request body too large\n");
}

TEST(AIHandler, RetriesWhatTheSdksRetry)
{
  // Each case's key names the statuses upstream gives, one per try, in order.
  std::mutex mu;
  // Counts the requests per key. The callback captures it and the mutex by reference, so both are
  // declared before the mock and outlive it.
  std::map<std::string, int> tries;
  MockHttpServer mock([&](const MockRequest& req) {
    std::string key = req.headers.at("x-api-key");
    int n;
    {
      std::lock_guard lock(mu);
      n = tries[key]++;
    }
    auto statuses = key.substr(0, key.find(':'));
    std::size_t at = 0;
    // Moves at past n commas. For "500,502" it is 0 on the first try, 4 on the second and npos on
    // the third, when the list has run out and the mock answers 200.
    for (int i = 0; i < n && at != std::string::npos; ++i)
      at = statuses.find(',', at) == std::string::npos ? std::string::npos : statuses.find(',', at) + 1;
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
  // tries includes the first request, so two retries make three. The rows with one try would get
  // 200 if upstream were asked again; their 502 shows that no second request was made.
  const Case cases[] = {
    {"529,529", 200, 3},
    {"408", 200, 2},
    {"409", 200, 2},
    {"429:wait", 200, 2},
    {"500,502", 200, 3},
    {"529,529,529", 502, 3}, // twice at most
    {"400", 502, 1},
    {"401", 502, 1},
    {"404", 502, 1},
    {"413", 502, 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.key);
    auto client = std::make_shared<MessagesClient>(c.key, mock.baseUrl(), hub::common::HttpClientOptions{},
                                                   MessagesClient::Retries{2, std::chrono::milliseconds(1),
                                                                           std::chrono::milliseconds(4)});
    auto res = call(newAIHandler("", client, "m"), makeRequest("POST", "/ai", "{}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status) << res->body();
    std::lock_guard lock(mu);
    EXPECT_EQ(tries[c.key], c.tries);
  }
}

TEST(AIHandler, UpstreamFailures)
{
  MockHttpServer mock([](const MockRequest& req) {
    if (req.headers.at("x-api-key") == "overloaded")
      return MockReply{529, "Overloaded", {}, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                       false};
    if (req.headers.at("x-api-key") == "bad-request")
      return MockReply{400, "", {}, R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: at least one message is required"}})",
                       false};
    if (req.headers.at("x-api-key") == "garbled")
      return MockReply{200, "", {}, "not json", false};
    if (req.headers.at("x-api-key") == "overloaded-bare")
      return MockReply{529, "", {}, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                       false};
    return MockReply{500, "", {}, "<html>oops</html>", false};
  });
  // The pattern is status, reason phrase, then the message from the error body. In the first row
  // the two Overloaded come from different places, the status line and the JSON. A 200 whose body
  // cannot be parsed also ends in 502.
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
    auto res = call(newAIHandler("", client, "m"), makeRequest("POST", "/ai", "{}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502u) << key;
    EXPECT_EQ(res->body(), reply);
  }

  auto closed = "http://127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort());
  auto refused = std::make_shared<MessagesClient>("k", closed);
  auto res = call(newAIHandler("", refused, "m"), makeRequest("POST", "/ai", "{}"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 502u);
  EXPECT_THAT(res->body(), StartsWith("ai upstream error: POST " + closed + "/v1/messages: connect: "));
}

TEST(AIHandler, CallerLeavingAbandonsUpstreamCall)
{
  MockHttpServer mock([](const MockRequest&) { return MockReply{200, "", {}, "", true}; });
  auto client = std::make_shared<MessagesClient>("k", mock.baseUrl());
  auto start = std::chrono::steady_clock::now();
  auto res = call(newAIHandler("", client, "m"), makeRequest("POST", "/ai", "{}"),
                  [&] { return !mock.requests().empty(); });
  EXPECT_TRUE(res);
  // Below the 5s that call() allows, so running into that limit cannot pass for a cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(mock.waitHangupsClosed(1, 3s));
}

TEST(AIHandler, BaseAddressFromEnvironment)
{
  MockHttpServer mock([](const MockRequest&) { return messageReply(R"([{"type":"text","text":"env"}])"); });
  ::setenv("ANTHROPIC_BASE_URL", (mock.baseUrl() + "//").c_str(), 1);
  EXPECT_EQ(messagesBaseUrl(), mock.baseUrl());
  // Built while the variable is set and called after it is gone, so the handler has to fix its
  // base address at construction and not per request.
  auto h = newAIHandler("", "sk-env", "m");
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
