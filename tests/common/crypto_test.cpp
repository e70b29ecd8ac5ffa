#include "common/crypto.hpp"

#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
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

// A source that writes half of what it is asked for and then reports failure,
// as a source that breaks mid-draw would.
int failsHalfway(unsigned char* out, int n)
{
  std::memset(out, 0xA5, static_cast<std::size_t>(n / 2));
  return 0;
}

TEST(Crypto, RandomBytesFillFromTheSource)
{
  std::array<std::uint8_t, 32> a{}, b{};
  randomBytes(a);
  ASSERT_TRUE(tryRandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
}

TEST(Crypto, TryRandomBytesReportsAFailureAndLeavesNothingHalfDrawn)
{
  std::array<std::uint8_t, 16> out;
  out.fill(0x11);
  EXPECT_FALSE(tryRandomBytes(out, &failsHalfway));
  EXPECT_EQ(out, decltype(out){});
}

TEST(CryptoDeathTest, RandomBytesNeverReturnsWhenTheSourceFails)
{
  std::array<std::uint8_t, 16> out{};
  EXPECT_EXIT(randomBytes(out, &failsHalfway), testing::ExitedWithCode(1),
              "common: secure random source failed");
}

} // namespace
} // namespace hub::common
