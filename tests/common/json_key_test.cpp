/*
 * Checks how a JSON key is folded to lower-case ASCII before it is compared with a field name,
 * including the two non-ASCII characters that fold to ASCII letters and the input that must be
 * refused.
 */
#include "common/json_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hub::common {
namespace {

TEST(JsonKey, MatchesUnderSimpleCaseFolding)
{
  struct Case
  {
    std::string_view key;
    std::string_view name;
    bool match;
  };
  const Case cases[] = {
      {"type", "type", true},
      {"TYPE", "type", true},
      {"tYpE", "type", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},                           // KELVIN SIGN folds to k
      {"\xC5\xBFignature", "signature", true}, // LONG S folds to s
      {"\xC3\xBFype", "type", false},          // other non-ASCII never matches
      {"typ", "type", false},
      {"types", "type", false},
      {"", "type", false},
      {"", "", true},
      {"\xE2\x84", "k", false}, // truncated UTF-8
      {std::string_view("ty\0e", 4), "type", false},
  };
  std::string folded;
  for (const auto& c : cases)
  {
    // The name is compared as it stands, so it has to be lower case already. One buffer serves all
    // cases: foldKey must replace its content, or TYPE after type would give typetype.
    const bool match = foldKey(c.key, folded) && folded == c.name;
    EXPECT_EQ(match, c.match) << c.key;
  }
}

TEST(JsonKey, FoldRefusesCharactersWithoutAnAsciiFolding)
{
  std::string out;
  EXPECT_TRUE(foldKey("Wallet\xE2\x84\xAA", out));
  EXPECT_EQ(out, "walletk");
  EXPECT_FALSE(foldKey("wallet\xC3\xA9", out));
}

} // namespace
} // namespace hub::common
