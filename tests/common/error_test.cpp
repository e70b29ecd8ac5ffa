/*
 * Checks that an error keeps its cause and identity through wrapping and copying, that a Result
 * holds either a value or an error, and that system codes are turned into the hub's lower-case
 * texts.
 */
#include "common/error.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

using hub::common::Error;
using hub::common::Result;

TEST(Error, WrapKeepsCauseAndJoinsTexts)
{
  Error root("invalid prefix");
  Error wrapped = Error::wrap("mesh: allocate", root);
  EXPECT_EQ(wrapped.text(), "mesh: allocate: invalid prefix");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "invalid prefix");
  EXPECT_TRUE(wrapped.is(root));
  EXPECT_FALSE(root.is(wrapped));
  // Identity, not text: an equal text made elsewhere is another error.
  EXPECT_FALSE(wrapped.is(Error("invalid prefix")));
  // A copy keeps the identity of its source, so is() finds root through copy, although an Error
  // built afresh from the same text does not match.
  Error copy = root;
  EXPECT_TRUE(Error::withCause("x", copy).is(root));
}

TEST(Error, ResultCarriesValueOrError)
{
  Result<int> ok = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "nope");
  // Calling value() on a failed Result throws, so callers test has_value() first.
  EXPECT_THROW((void)bad.value(), std::exception);
}

TEST(Error, WrapsCodesAndTextsInTheHubsForm)
{
  namespace errc = boost::system::errc;
  const auto inUse = boost::system::errc::make_error_code(errc::address_in_use);
  EXPECT_EQ(hub::common::errorText(inUse), "address already in use");
  EXPECT_EQ(Error::wrap("listen tcp :6001: bind", inUse).text(),
            "listen tcp :6001: bind: address already in use");
  // The system's text starts with a capital letter; only the lower-case form reads well after a
  // prefix and a colon.
  EXPECT_EQ(hub::common::errnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(Error::wrap("decode", std::string_view("incomplete JSON")).text(), "decode: incomplete JSON");
  // Only system texts are re-cased; a library's own wording stays as written.
  const boost::system::error_code eof = boost::asio::error::eof;
  EXPECT_EQ(hub::common::errorText(eof), eof.message());
}
