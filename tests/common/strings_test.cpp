/*
 * Checks the string helpers at the edges of what they accept: hex digits, trimming, and unsigned
 * and signed 64-bit parsing. The parsing tests run tables in which a failure is an empty optional
 * for parseUint64 and an error text for parseInt64.
 */
#include "common/strings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::common {
namespace {

TEST(Strings, HexDigits)
{
  EXPECT_EQ(hexDigit('0'), 0);
  EXPECT_EQ(hexDigit('9'), 9);
  EXPECT_EQ(hexDigit('a'), 10);
  EXPECT_EQ(hexDigit('F'), 15);
  // These are mostly the neighbours of the valid ranges, such as "/" before "0" and ":" after "9".
  // The length 8 keeps the embedded NUL in the view.
  for (char c : std::string_view("gG/:@`\0 ", 8))
    EXPECT_EQ(hexDigit(c), -1) << int(c);
}

TEST(Strings, TrimsOnlySpacesAndTabsAsOws)
{
  // Only the ends are trimmed; the blank between "a" and "b" stays.
  EXPECT_EQ(trimOws(" \t a b \t "), "a b");
  EXPECT_EQ(trimOws("\r\na\n"), "\r\na\n");
  EXPECT_EQ(trimOws(" \t"), "");
  // Unicode white space is trimSpace's business, not HTTP's.
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimOws("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(Strings, ParsesUnsignedDigitsOnly)
{
  struct Case
  {
    std::string_view in;
    std::optional<std::uint64_t> want;
  };
  // Both overflowing inputs have 20 digits, as the maximum does, so counting digits could not
  // reject them.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseUint64(c.in), c.want) << c.in;
}

TEST(Strings, ParsesSignedInt64WithItsErrors)
{
  struct Case
  {
    std::string_view in;
    std::int64_t want;
    std::string_view error;
  };
  // The range is not symmetric: 9223372036854775808 fits only with a minus sign. In rows with an
  // error, want is not compared.
  const Case cases[] = {
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"0x10", 0, "parse error"},
  };
  for (const auto& c : cases)
  {
    auto got = parseInt64(c.in);
    if (c.error.empty())
    {
      // ASSERT, not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
    else
    {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.error) << c.in;
    }
  }
}

} // namespace
} // namespace hub::common
