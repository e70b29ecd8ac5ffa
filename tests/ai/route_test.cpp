/*
 * Checks the /ai route's own work: which requests it turns away and in what order, what it sends
 * to the Messages API for an accepted one, and how it shapes the answer. The AIProxy fixture ties
 * a mock upstream, a client and the handler together, and setReply changes the upstream answer
 * between calls. Bodies are compared byte for byte, so key order, escaping and final newlines are
 * all part of what is fixed here.
 */
#include "ai/route.hpp"

#include "ai/ai_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace hub::ai {
namespace {

using testkit::makeRequest;
using testkit::MockHttpServer;
using testkit::MockReply;
using testkit::MockRequest;
namespace bhttp = boost::beast::http;

const char* const noKeyText = "AI not configured (set --anthropic-key or ANTHROPIC_API_KEY)\n";

// A mock Messages API that records what it receives and answers a fixed reply.
class AIProxy : public ::testing::Test
{
protected:
  void setReply(MockReply r)
  {
    // Pairs with the lock in the mock's callback, so a request gets either the old reply or the
    // new one, never a half-assigned mix.
    std::lock_guard lock(mu);
    upstreamReply = std::move(r);
  }

  // Keep these members in this order. The callback inside mock uses mu and upstreamReply, which
  // must exist before it and be destroyed after it, and client is built from the mock's address.
  std::mutex mu;
  // Two text blocks with a tool_use between them: "abcd" in the reply then shows both that texts
  // are joined without a separator and that other blocks are skipped.
  MockReply upstreamReply = messageReply(
      R"([{"type":"text","text":"ab"},{"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":"cd"}])");
  MockHttpServer mock{[this](const MockRequest&) {
    std::lock_guard lock(mu);
    return upstreamReply;
  }};
  std::shared_ptr<const MessagesClient> client = std::make_shared<MessagesClient>("sk-test", mock.baseUrl());

  // With the default empty token the handler asks for none, so the fixture's tests can post to
  // plain /ai.
  http::Handler handler(std::string token = "") { return NewAIHandler(std::move(token), client, "model-x"); }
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
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"model-x","max_tokens":1024,"system":[{"type":"text","text":"be brief"}],"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"hello"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"\u003cb\u003e?"}]}]})");
}

TEST_F(AIProxy, MaxTokensRuleAndAbsentSystem)
{
  // The edges of the accepted range 1 to 2048 and their neighbours: 0 and 2049 both give the
  // default of 1024, not the nearest limit.
  const std::pair<std::string, int> cases[] = {
      {"", 1024},
      {R"(,"maxTokens":0)", 1024},
      {R"(,"maxTokens":1)", 1},
      {R"(,"maxTokens":2048)", 2048},
      {R"(,"maxTokens":2049)", 1024},
      {R"(,"maxTokens":-5)", 1024},
  };
  auto h = handler();
  for (const auto& [extra, expected] : cases)
  {
    auto res = call(h, makeRequest("POST", "/ai", R"({"system":"","messages":[])" + extra + "}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u) << extra;
    // The mock keeps the requests of earlier rows, so only the last one belongs to this row.
    auto seen = mock.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body,
              R"({"model":"model-x","max_tokens":)" + std::to_string(expected) + R"(,"messages":[]})")
        << extra;
  }
}

TEST_F(AIProxy, ReplyTexts)
{
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "{\"text\":\"\"}\n"},
      {R"([{"type":"tool_use","id":"t","name":"n","input":{}}])", "{\"text\":\"\"}\n"},
      {R"([{"type":"text","text":"<b>x</b> & \u2028"}])",
       "{\"text\":\"\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 \\u2028\"}\n"},
  };
  auto h = handler();
  for (const auto& [content, body] : cases)
  {
    // Has to come before the call, since the mock picks its reply when the request arrives.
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
  // A row that fails several checks gets the status of the earliest one. With a good token but no
  // key, the body "nope" gives 503; once the key is there, the same body gives 400. A wrong token
  // hides both behind 401. A token must match whole, so "to" is refused for "tok", and so is
  // "tok%" with its incomplete escape.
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
    // A null client stands for a hub that has no API key.
    auto h = NewAIHandler(c.token, c.key ? client : nullptr, "m");
    auto res = call(h, makeRequest(c.method, c.target, c.body));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.reply);
    // Expected on refusals too: without the allow-origin header a browser would keep a page's
    // script from reading the error text.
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
  // No mock is needed, because the request has to be turned away before the client is used.
  auto client = std::make_shared<MessagesClient>("k", "http://127.0.0.1:9");
  auto res =
      call(NewAIHandler("", client, "m"), makeRequest("POST", "/ai", std::string(32 * 1024 * 1024 + 1, ' ')));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413u);
  EXPECT_EQ(res->body(), "request body too large\n");
}

} // namespace
} // namespace hub::ai
