/*
 * Compares quote and escapeControls with exact expected text, covering control bytes, invalid
 * UTF-8 and characters that are valid but not printable.
 */
#include "common/quote.hpp"

#include <gtest/gtest.h>

using hub::common::escapeControls;
using hub::common::quote;

TEST(Quote, MatchesGoQuotedForm)
{
  struct Case
  {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x9a\xa0", "\"caf\xc3\xa9 \xe2\x9a\xa0\""}, // printable non-ASCII kept
      {"\xff\xfe", R"("\xff\xfe")"},                                // invalid UTF-8 bytes
      {"\xc2\xa0", R"("\u00a0")"},                                  // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"}, // overlong form is not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, EscapeControlsLeavesQuotesAndBackslashes)
{
  EXPECT_EQ(escapeControls("dev\"1\\"), "dev\"1\\");
  // The newline becomes a visible \n, so logged input cannot start a line of its own.
  EXPECT_EQ(escapeControls("a\nfake 2026/01/01 line"), "a\\nfake 2026/01/01 line");
}
