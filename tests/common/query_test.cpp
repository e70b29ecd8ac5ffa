/*
 * Checks which value queryValue picks from a request target, and that tokenMatches accepts nothing
 * but the identical token.
 */
#include "common/query.hpp"

#include <gtest/gtest.h>

using hub::common::queryValue;
using hub::common::tokenMatches;

TEST(Query, FirstDecodableValueOfTheKey)
{
  struct Case
  {
    std::string target;
    std::optional<std::string> want;
  };
  // nullopt means that no usable pair was found, while a key without "=" counts as present with an
  // empty value. In "a+b%2Fc%26d" the plus becomes a space, and the decoded "&" does not split the
  // pair.
  const Case cases[] = {
      {"/ws", std::nullopt},
      {"/ws?", std::nullopt},
      {"/ws?token=abc", "abc"},
      {"/ws?token=a+b%2Fc%26d", "a b/c&d"},
      {"/ws?token=right&token=wrong", "right"},
      {"/ws?other=1&token", ""},
      {"/ws?token=%zz&token=next", "next"},     // a broken escape skips the pair
      {"/ws?token=a;b&token=next", "next"},     // so does a raw ';'
      {"/ws?%74oken=keyescaped", "keyescaped"}, // keys are decoded too
      {"/ws?Token=case", std::nullopt},
      {"/ws?token=%", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queryValue(c.target, "token"), c.want) << c.target;
}

TEST(Query, TokenMatchesExactly)
{
  EXPECT_TRUE(tokenMatches("s3cret", "s3cret"));
  EXPECT_FALSE(tokenMatches("s3cre", "s3cret"));
  EXPECT_FALSE(tokenMatches("s3creT", "s3cret"));
  EXPECT_FALSE(tokenMatches("", "s3cret"));
}
