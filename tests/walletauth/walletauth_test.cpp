/*
 * Checks wallet proofs at two levels: the Base58 text that carries keys and signatures, and the
 * Ed25519 check over raw message bytes. Known proofs sit in one hex table; the Verify tests turn
 * them into Base58, feed them in intact, altered or swapped, and look at the result, its error
 * kind or its text. The Base58 tests hold the encoder against fixed texts and a slow reference
 * kept here, then decode to get the same bytes back.
 */
#include "walletauth/walletauth.hpp"

#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace hub::walletauth {
namespace {

using test::fromHex;

std::string b58(std::string_view h)
{
  return Base58Encode(fromHex(h));
}

// RFC 8032, section 7.1, TEST 1 to 3.
struct Vector
{
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// The order matters: other tests take entry 0 as the good proof and entry 1 as a different
// wallet's key. Keys are 32 bytes; signatures are 64, R in the first half and S in the second.
const Vector rfc8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
     "23643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca17"
     "9c138ac17ad9bef1177331a704"},
};

// Forms a lax verifier accepts and a wallet proof must not be: each would
// let a signature verify for more than one message or key. OpenSSL accepted
// the first, for any message at all.
TEST(Verify, RefusesSmallOrderAndNonCanonicalForms)
{
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string zero(64, '0');
  struct Case
  {
    const char* name;
    std::string publicKey, message, signature;
  };
  // With the identity as both key A and R, and S = 0, the equation S*B = R + k*A reads identity =
  // identity whatever the hash k is, so the message drops out. In the last case L is added to the
  // little-endian S: the low byte 5f plus ed gives 4c with a carry, and the top byte 0b becomes
  // 1b.
  const Case cases[] = {
      {"small-order key, small-order R, S = 0: verifies any message by the cofactorless equation", identity,
       "00112233", identity + zero},
      {"small-order key (order 8), refused whatever the signature",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "00112233", identity + zero},
      {"non-canonical encoding of the identity key (y = p + 1)",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "", identity + zero},
      {"TEST 1 with S + L, the same S modulo L", rfc8032[0].publicKey, rfc8032[0].message,
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf"
       "5"
       "f0595bbe24655141438e7a101b"},
  };
  for (const auto& c : cases)
  {
    auto r = Verify(b58(c.publicKey), fromHex(c.message), b58(c.signature));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(ErrBadSignature())) << c.name;
  }
}

TEST(Verify, AcceptsRfc8032Vectors)
{
  for (const auto& v : rfc8032)
  {
    auto message = fromHex(v.message);
    EXPECT_TRUE(Verify(b58(v.publicKey), message, b58(v.signature)).has_value()) << v.name;
  }
}

TEST(Verify, RejectsAnyAlteration)
{
  for (const auto& v : rfc8032)
  {
    auto message = fromHex(v.message);
    auto sig = fromHex(v.signature);
    // Byte 10 lies in R. The decoded bytes are changed and encoded again, so the text stays valid
    // Base58 of 64 bytes and the refusal has to come from the signature check.
    sig[10] ^= 0x01;
    auto flipped = Verify(b58(v.publicKey), message, Base58Encode(sig));
    ASSERT_FALSE(flipped.has_value()) << v.name;
    EXPECT_TRUE(flipped.error().is(ErrBadSignature())) << v.name;

    message.push_back(0);
    auto longer = Verify(b58(v.publicKey), message, b58(v.signature));
    ASSERT_FALSE(longer.has_value()) << v.name;
    EXPECT_EQ(longer.error().text(), "wallet signature verification failed") << v.name;
  }
  // Another vector's key: a valid signature, but not by this wallet.
  auto wrongKey = Verify(b58(rfc8032[1].publicKey), fromHex(rfc8032[0].message), b58(rfc8032[0].signature));
  EXPECT_FALSE(wrongKey.has_value());
}

TEST(Verify, ChecksWalletBeforeSignatureWithExactTexts)
{
  const std::string goodKey = b58(rfc8032[0].publicKey);
  const std::string goodSig = b58(rfc8032[0].signature);
  const std::vector<std::uint8_t> bytes31(31, 0xab), bytes33(33, 0xab), bytes63(63, 0xab), bytes65(65, 0xab);
  struct Case
  {
    std::string name, wallet, signature, want;
  };
  // Each leading '1' stands for one zero byte, so 32 of them pass the wallet's length check and
  // the one-character signature is what fails. The huge text uses only valid digits, so its length
  // has to be what refuses it.
  const Case cases[] = {
      {"31-byte wallet", Base58Encode(bytes31), goodSig, "invalid wallet address"},
      {"33-byte wallet", Base58Encode(bytes33), goodSig, "invalid wallet address"},
      {"empty wallet", "", goodSig, "invalid wallet address"},
      {"wallet outside alphabet", "0" + goodKey.substr(1), goodSig, "invalid wallet address"},
      {"wallet with space", goodKey + " ", goodSig, "invalid wallet address"},
      {"bad wallet wins over bad signature", Base58Encode(bytes31), "", "invalid wallet address"},
      {"wallet of 32 ones (32 zero bytes) reaches the signature", std::string(32, '1'), "x",
       "wallet signature verification failed"},
      {"63-byte signature", goodKey, Base58Encode(bytes63), "wallet signature verification failed"},
      {"65-byte signature", goodKey, Base58Encode(bytes65), "wallet signature verification failed"},
      {"empty signature", goodKey, "", "wallet signature verification failed"},
      {"signature outside alphabet", goodKey, "l" + goodSig.substr(1),
       "wallet signature verification failed"},
      {"huge signature text", goodKey, std::string(1 << 20, 'z'), "wallet signature verification failed"},
  };
  for (const auto& c : cases)
  {
    auto r = Verify(c.wallet, fromHex(rfc8032[0].message), c.signature);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(Base58, KnownTextsAndLeadingZeros)
{
  struct Case
  {
    std::string hexBytes, text;
  };
  // 'z' is the highest digit, 57 (hex 39); 58 (hex 3a) needs a second digit, 1*58 + 0, written
  // "21".
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"39", "z"},
      {"3a", "21"},
      {"0000287fb4cd", "11233QC4"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"}, // "Hello World!"
  };
  for (const auto& c : cases)
  {
    auto bytes = fromHex(c.hexBytes);
    EXPECT_EQ(Base58Encode(bytes), c.text) << c.hexBytes;
    // Empty bytes encode to empty text, but decoding refuses empty text, so this pair has no way
    // back.
    if (c.text.empty())
      continue;
    auto back = Base58Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, bytes) << c.text;
  }
}

TEST(Base58, RoundTripsEveryLengthAndPattern)
{
  for (std::size_t n = 1; n <= 70; ++n)
  {
    for (std::size_t zeros : {std::size_t{0}, std::size_t{1}, n / 2, n})
    {
      std::vector<std::uint8_t> bytes(n);
      // The % 255 keeps values at 0 to 254, so adding 1 to the first byte after the zeros makes it
      // nonzero without wrapping. With n = 4 and zeros = 2 the bytes are 0, 0, 119, 155, and the
      // text must start with exactly two '1's.
      for (std::size_t i = 0; i < n; ++i)
        bytes[i] = i < zeros ? 0 : static_cast<std::uint8_t>((i * 37 + n * 11) % 255 + (i == zeros ? 1 : 0));
      auto text = Base58Encode(bytes);
      EXPECT_EQ(text.find_first_not_of('1'), zeros == n ? std::string::npos : zeros);
      auto back = Base58Decode(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, bytes) << text;
    }
  }
}

// The textbook form, one digit at a time, as the reference for the limbs
// the hub computes with.
std::string referenceEncode(const std::vector<std::uint8_t>& bytes)
{
  static constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned> digits; // least significant first
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;
  // Each byte multiplies the number so far by 256 and adds itself. For bytes 01 00 the digits go
  // from {1} to {24, 4}, as 256 = 4*58 + 24, and read from the top they give "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i)
  {
    unsigned carry = bytes[i];
    for (auto& d : digits)
    {
      // The carry passed on is at most 255, as (57*256 + 255) / 58 rounds down to 255, so the sum
      // cannot overflow.
      carry += d << 8;
      d = carry % 58;
      carry /= 58;
    }
    // A zero carry adds no digit; otherwise the number would gain a leading '1' that reads as an
    // extra zero byte.
    for (; carry > 0; carry /= 58)
      digits.push_back(carry % 58);
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out.push_back(alphabet[*it]);
  return out;
}

// Every length up to two signatures, with runs of zeros and of 0xff (the
// carries that cross limbs), each way against the reference.
TEST(Base58, MatchesTheDigitByDigitForm)
{
  // The fixed seed makes a failure repeatable. It must not be zero, because these shifts and xors
  // turn zero into zero for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t n = 1; n <= 130; ++n)
    for (int pattern = 0; pattern < 12; ++pattern)
    {
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes)
        b = pattern % 3 == 0 ? 0xff : static_cast<std::uint8_t>(next());
      // The remainder runs from 0 to n, so a buffer can become all zeros. Pattern 0 is 0xff alone,
      // while pattern 3 can put zeros before the 0xff bytes.
      const std::size_t zeros = pattern % 2 == 0 ? 0 : static_cast<std::size_t>(next() % (n + 1));
      std::fill_n(bytes.begin(), zeros, 0);
      const std::string want = referenceEncode(bytes);
      ASSERT_EQ(Base58Encode(bytes), want) << n << " " << pattern;
      auto back = Base58Decode(want);
      ASSERT_TRUE(back.has_value()) << want;
      ASSERT_EQ(*back, bytes) << want;
    }
}

TEST(Base58, RejectsTextOutsideAlphabet)
{
  for (std::string_view bad : {"", "0", "O", "I", "l", "abc def", "abc\n", "+", "\xc3\xa9"})
    EXPECT_FALSE(Base58Decode(bad).has_value()) << bad;
  // A bad character in every place of a five-digit group.
  for (std::size_t at = 0; at < 12; ++at)
  {
    // Twelve characters span two whole groups of five and two left over, so the bad one also lands
    // in an incomplete group.
    std::string text(12, 'z');
    text[at] = '0';
    EXPECT_FALSE(Base58Decode(text).has_value()) << text;
  }
}

TEST(NewNonce, DrawsFreshBytes)
{
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
}

} // namespace
} // namespace hub::walletauth
