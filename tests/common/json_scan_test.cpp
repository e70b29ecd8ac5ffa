#include "common/json_scan.hpp"

#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::common {
namespace {

// A relayed payload and a string the hub writes itself reach the same
// clients: both must come out in one form, byte for byte.
TEST(CompactJson, EscapesStringContentAsTheWriterDoes)
{
  struct Case
  {
    std::string raw;
    // Raw quotes, backslashes and control characters are not JSON, so only
    // the writer's output of those can go through the scanner.
    bool validInAString;
  };
  const Case cases[] = {
      {"plain", true},
      {"<b>&amp;</b>", true},
      {"\xe2\x80\xa8|\xe2\x80\xa9", true},
      {"ok\xff\xc3", true},
      {"\xe2\x82", true},         // truncated sequence
      {"\xed\xa0\x80", true},     // an encoded surrogate is not UTF-8
      {"\xf4\x90\x80\x80", true}, // beyond U+10FFFF
      {"caf\xc3\xa9 \xf0\x9f\x98\x80\x7f", true},
      {std::string("q\"b\\\n\r\t\b\f\x00\x1f", 11), false},
  };
  for (const auto& c : cases)
  {
    std::string written;
    appendJsonString(written, c.raw);
    if (c.validInAString)
    {
      EXPECT_EQ(compactJson("\"" + c.raw + "\""), written) << c.raw;
    }
    EXPECT_EQ(compactJson(written), written) << "the hub's form is kept: " << written;
  }
}

} // namespace
} // namespace hub::common
