#include "common/crypto.hpp"

#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hub::common {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s)
{
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using test::toHex;

// RFC 2202 test vectors, the key longer than the block size included.
TEST(Crypto, HmacSha1MatchesRfc2202)
{
  EXPECT_EQ(toHex(hmacSha1(bytes("Jefe"), {bytes("what do ya want for nothing?")})),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const std::string longKey(80, '\xaa');
  EXPECT_EQ(
      toHex(hmacSha1(bytes(longKey), {bytes("Test Using Larger Than Block-Size Key - Hash Key First")})),
      "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(Crypto, HmacSha1OfPartsEqualsHmacOfTheirConcatenation)
{
  const auto whole = hmacSha1(bytes("key"), {bytes("header|body")});
  EXPECT_EQ(hmacSha1(bytes("key"), {bytes("head"), bytes(""), bytes("er|body")}), whole);
  EXPECT_NE(hmacSha1(bytes("kez"), {bytes("header|body")}), whole);
}

} // namespace
} // namespace hub::common
