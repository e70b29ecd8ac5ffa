#include "ai/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hub::ai {
namespace {

TEST(DecodeAIRequest, AcceptsAndRefuses)
{
  struct Case
  {
    std::string body;
    bool ok;
    std::string system = {};
    std::size_t messages = 0;
    std::int64_t maxTokens = 0;
  };
  const Case cases[] = {
      {R"({"SYSTEM":"s","Messages":[{"ROLE":"assistant","content":"x"},{"content":"y"}],"maxtokens":7})",
       true, "s", 2, 7},
      // Keys fold as Unicode simple case folding has it: KELVIN SIGN is a k,
      // LONG S an s; other letters outside ASCII match nothing.
      {R"({"maxto\u212aens":9,"\u017fystem":"s","m\u00e9ssages":5})", true, "s", 0, 9},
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

} // namespace
} // namespace hub::ai
