/*
 * Exercises the STUN parser and builder, the framing of ChannelData, the nonce lifetime and the
 * peer deny list, all in memory and without a socket. Known sample messages are decoded from hex
 * before the tests run, then parsed and compared with fixed values, while altered copies must
 * fail. Other tests feed Builder output back into Message::parse, so a mistake made alike on both
 * sides is caught only by the samples. The sample vectors are the only state the tests share; they
 * are const, and a test that changes one works on its own copy.
 */
#include "turn/stun.hpp"

#include "turn/nonce.hpp"
#include "turn/options.hpp"
#include "turn/policy.hpp"

#include "common/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace hub::turn;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Gives a view, not a copy: the characters must outlive the span. The string literals passed here
// live for the whole program.
std::span<const std::uint8_t> asBytes(std::string_view s)
{
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hex digits as RFC 5769 prints its samples; anything else (spaces) is skipped.
Bytes hexBytes(std::string_view text)
{
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs. "21" stores 2, then pushes 2 << 4 | 1 =
  // 0x21. A skipped character leaves it alone, so a space may even split a pair, and an odd last
  // digit is dropped.
  int high = -1;
  for (const char c : text)
  {
    const int v = hub::common::hexDigit(c);
    if (v < 0)
      continue;
    if (high < 0)
    {
      high = v;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | v));
    high = -1;
  }
  return out;
}

// RFC 5769 sample messages.
const Bytes sampleRequest = hexBytes("00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573"
                                     "7420636c 69656e74 00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009"
                                     "6576746a 3a683676 59202020 00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249"
                                     "c1b571a2 80280004 e57a3bcf");

const Bytes sampleResponseV4 =
    hexBytes("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563"
             "746f7220 00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9"
             "2af9ba53 f06be7d7 80280004 c07d4c96");

const Bytes sampleResponseV6 =
    hexBytes("01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563"
             "746f7220 00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014"
             "a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");

// Ends with the integrity attribute and has no fingerprint, so its test checks integrity alone.
const Bytes sampleLongTerm =
    hexBytes("00010060 2112a442 78ad3433 c6ad72c0 29da412e 00060012 e3839ee3 8388e383"
             "aae38383 e382afe3 82b90000 0015001c 662f2f34 39396b39 35346436 4f4c3334"
             "6f4c3946 53547679 36347341 0014000b 6578616d 706c652e 6f726700 00080014"
             "f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

TEST(StunSamples, ShortTermMessagesVerifyAndDecode)
{
  const auto key = asBytes("VOkJxbRl1RmTxUk/WvJxBt");
  // Differs from the right key in the last character only.
  const auto wrong = asBytes("VOkJxbRl1RmTxUk/WvJxBu");

  auto req = stun::Message::parse(sampleRequest);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method(), stun::Method::Binding);
  EXPECT_EQ(req->cls(), stun::Class::Request);
  EXPECT_EQ(req->text(stun::attr::Username), "evtj:h6vY");
  EXPECT_EQ(req->text(stun::attr::Software), "STUN test client");
  EXPECT_TRUE(req->fingerprintOk());
  EXPECT_TRUE(req->verifyIntegrity(key));
  EXPECT_FALSE(req->verifyIntegrity(wrong));

  struct Case
  {
    const Bytes* bytes;
    udp::endpoint mapped;
  };
  for (const auto& c :
       {Case{&sampleResponseV4, {make_address("192.0.2.1"), 32853}},
        Case{&sampleResponseV6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}}})
  {
    auto res = stun::Message::parse(*c.bytes);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->cls(), stun::Class::Success);
    // The mapped address is stored XORed with the magic cookie 0x2112a442. In the IPv4 sample,
    // port 0xa147 ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is
    // 192.0.2.1. For IPv6 the transaction id masks the remaining 12 bytes.
    EXPECT_EQ(res->xorAddress(stun::attr::XorMappedAddress), c.mapped);
    EXPECT_TRUE(res->fingerprintOk());
    EXPECT_TRUE(res->verifyIntegrity(key));
  }
}

TEST(StunSamples, LongTermRequestVerifiesUnderPreparedPassword)
{
  auto m = stun::Message::parse(sampleLongTerm);
  ASSERT_TRUE(m);
  const auto user = m->text(stun::attr::Username);
  const auto realm = m->text(stun::attr::Realm);
  // Must stop the test here, as both optionals are dereferenced below.
  ASSERT_TRUE(user && realm);
  // Six characters of three UTF-8 bytes make 18 bytes, padded to 20 in the message; the two
  // padding bytes must not show up in the text.
  EXPECT_EQ(*user, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(*realm, "example.org");
  EXPECT_EQ(m->text(stun::attr::Nonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(m->verifyIntegrity(longTermKey(*user, *realm, "TheMatrIX")));
  // The key is taken as given: no case folding or other preparation.
  EXPECT_FALSE(m->verifyIntegrity(longTermKey(*user, *realm, "thematrix")));
}

TEST(StunSamples, TamperingBreaksIntegrityAndFingerprint)
{
  Bytes b = sampleRequest;
  b[30] ^= 0x01; // inside SOFTWARE
  auto m = stun::Message::parse(b);
  // Flipping a bit in a text value leaves the structure intact, so parse still succeeds. A parsed
  // message is therefore not a verified one: callers have to ask for the fingerprint and integrity
  // results themselves.
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->fingerprintOk());
  EXPECT_FALSE(m->verifyIntegrity(asBytes("VOkJxbRl1RmTxUk/WvJxBt")));
}

TEST(StunCodec, EveryAttributeRoundTrips)
{
  const stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Key key = longTermKey("u", "r", "p");
  const udp::endpoint v4{make_address("203.0.113.9"), 54321};
  const udp::endpoint v6{make_address("2001:db8::42"), 1};
  const std::uint16_t unknown[] = {0x7777, 0x0031, 0x0003};
  // Five bytes, so the attribute needs three of padding, and the zero and high values show that
  // data is not handled as text.
  const Bytes payload = {0, 1, 2, 0xff, 0x80};

  std::array<std::uint8_t, 1024> buf;
  stun::Builder b(buf, stun::messageType(stun::Method::ChannelBind, stun::Class::Error), tid);
  b.addText(stun::attr::Username, "alice:1");
  b.addText(stun::attr::Realm, "quillbrook");
  b.addText(stun::attr::Nonce, "abc");
  b.addText(stun::attr::Software, "x");
  b.addErrorCode(438);
  b.addU32(stun::attr::Lifetime, 600);
  // The protocol number sits in the top byte of the 32-bit value: 17 (UDP) becomes 0x11000000.
  b.addU32(stun::attr::RequestedTransport, 17u << 24);
  // The channel number fills the upper 16 bits, giving 0x40010000.
  b.addU32(stun::attr::ChannelNumber, 0x4001u << 16);
  b.addXorAddress(stun::attr::XorMappedAddress, v4);
  b.addXorAddress(stun::attr::XorPeerAddress, v6);
  b.addXorAddress(stun::attr::XorRelayedAddress, v4);
  b.add(stun::attr::Data, payload);
  b.addUnknownAttributes(unknown);
  // Integrity goes in after the attributes it has to cover, and the fingerprint comes last,
  // because parse refuses an attribute that follows it.
  b.addIntegrity(key);
  b.addFingerprint();
  ASSERT_TRUE(b.ok());
  const auto bytes = b.bytes();
  ASSERT_EQ(bytes.size() % 4, 0u);

  auto m = stun::Message::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), stun::Method::ChannelBind);
  EXPECT_EQ(m->cls(), stun::Class::Error);
  EXPECT_EQ(m->transactionId(), tid);
  EXPECT_EQ(m->text(stun::attr::Username), "alice:1");
  EXPECT_EQ(m->text(stun::attr::Realm), "quillbrook");
  EXPECT_EQ(m->text(stun::attr::Nonce), "abc");
  EXPECT_EQ(m->text(stun::attr::Software), "x");
  EXPECT_EQ(m->errorCode(), 438);
  EXPECT_EQ(m->u32(stun::attr::Lifetime), 600u);
  EXPECT_EQ(m->u32(stun::attr::RequestedTransport), 17u << 24);
  EXPECT_EQ(m->u32(stun::attr::ChannelNumber), 0x4001u << 16);
  EXPECT_EQ(m->xorAddress(stun::attr::XorMappedAddress), v4);
  EXPECT_EQ(m->xorAddress(stun::attr::XorPeerAddress), v6);
  EXPECT_EQ(m->xorAddress(stun::attr::XorRelayedAddress), v4);
  const auto* data = m->find(stun::attr::Data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(m->value(*data).begin(), m->value(*data).end()), payload);
  const auto* ua = m->find(stun::attr::UnknownAttributes);
  ASSERT_NE(ua, nullptr);
  // Three codes of two bytes each; the length leaves out the two padding bytes.
  EXPECT_EQ(ua->length, 6);
  EXPECT_EQ(m->value(*ua)[0], 0x77);
  const auto* err = m->find(stun::attr::ErrorCode);
  // The first four bytes of the value carry the numeric code, the rest the reason phrase. Only 438
  // was passed to addErrorCode, so the builder supplies the phrase.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m->value(*err).data()) + 4, err->length - 4u),
            "Stale Nonce");
  EXPECT_TRUE(m->verifyIntegrity(key));
  EXPECT_TRUE(m->fingerprintOk());
}

TEST(StunCodec, DataIndicationFramedInPlace)
{
  for (const auto* addr : {"198.51.100.7", "2001:db8::7"})
  {
    SCOPED_TRACE(addr);
    const udp::endpoint peer{make_address(addr), 40000};
    std::array<std::uint8_t, 128> buf{};
    // The payload is placed first, with room for the longest prefix before it. The prefix is then
    // written backwards from the payload, which never moves. Its start depends on the address
    // family, since an IPv6 peer address takes 12 bytes more than an IPv4 one.
    std::uint8_t* payload = buf.data() + stun::maxDataIndicationPrefix;
    const Bytes data = {9, 8, 7, 6, 5};
    std::copy(data.begin(), data.end(), payload);
    const stun::TransactionId tid{};
    std::uint8_t* start = stun::writeDataIndicationPrefix(payload, data.size(), tid, peer);
    // Five data bytes occupy eight once padded. The zeroed buffer provides the three padding
    // bytes, and parse needs them counted in the size.
    const std::size_t size = static_cast<std::size_t>(payload - start) + 8; // padded
    auto m = stun::Message::parse({start, size});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method(), stun::Method::Data);
    EXPECT_EQ(m->cls(), stun::Class::Indication);
    EXPECT_EQ(m->xorAddress(stun::attr::XorPeerAddress), peer);
    const auto* d = m->find(stun::attr::Data);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Bytes(m->value(*d).begin(), m->value(*d).end()), data);
  }
}

TEST(StunCodec, MalformedInputsRejected)
{
  // Takes the vector by value, so the shared sample stays unchanged.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // The length field still says 88 while 92 bytes now follow the header.
  Bytes trailing = sampleRequest;
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  Bytes afterFingerprint = sampleRequest;
  // Raises the length from 88 to 92 to match the four bytes appended next, so the total is
  // consistent and only the attribute's place after the fingerprint is wrong.
  afterFingerprint[3] = 0x5c;
  afterFingerprint.insert(afterFingerprint.end(), {0x80, 0x22, 0, 0});
  // A body of 65536 bytes is one more than the 16-bit length field can express.
  const Bytes huge(0x10000 + 20, 0);

  struct Case
  {
    const char* name;
    Bytes bytes;
  };
  // Offsets into the 108-byte sample: 0 is the message type, 3 the low byte of the length, 4 the
  // start of the cookie, 23 the low length byte of the first attribute and 79 that of the
  // integrity attribute.
  const Case cases[] = {
      {"empty", {}},
      {"short header", Bytes(sampleRequest.begin(), sampleRequest.begin() + 19)},
      {"truncated body", Bytes(sampleRequest.begin(), sampleRequest.end() - 4)},
      {"extra bytes", trailing},
      {"length not multiple of 4", with(sampleRequest, 3, 0x57)},
      {"length beyond data", with(sampleRequest, 3, 0x5c)},
      {"bad cookie", with(sampleRequest, 4, 0x22)},
      {"top bits set", with(sampleRequest, 0, 0x40)},
      {"attribute overruns", with(sampleRequest, 23, 0xff)},
      {"integrity of wrong size", with(sampleRequest, 79, 0x10)},
      {"attribute after fingerprint", afterFingerprint},
      {"oversized", huge},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(stun::Message::parse(c.bytes)) << c.name;
}

TEST(StunCodec, TooManyAttributesRejected)
{
  std::array<std::uint8_t, 2048> buf;
  stun::Builder b(buf, stun::messageType(stun::Method::Binding, stun::Class::Request), {});
  // The bound is inclusive, so one attribute more than the limit is added.
  for (std::size_t i = 0; i <= stun::maxAttributes; ++i)
    b.addU32(stun::attr::Priority, 1);
  // A failed builder returns no bytes, which parse would refuse as well, hiding the real cause.
  // After the header the buffer holds 253 attributes of 8 bytes, so a maxAttributes above 252
  // needs a larger one.
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(stun::Message::parse(b.bytes()));
}

TEST(StunCodec, BuilderRefusesToOverflow)
{
  std::array<std::uint8_t, 32> buf;
  stun::Builder b(buf, stun::messageType(stun::Method::Binding, stun::Class::Request), {});
  b.addText(stun::attr::Software, "fits");
  EXPECT_TRUE(b.ok());
  // The header and "fits" use 20 + 8 = 28 of 32 bytes; this attribute needs 4 + 12 = 16 more.
  b.addText(stun::attr::Software, "does not fit");
  EXPECT_FALSE(b.ok());
  // After an overflow even the part that fitted is withheld, so a cut-off message cannot be sent
  // by mistake.
  EXPECT_TRUE(b.bytes().empty());
}

TEST(StunCodec, StreamFraming)
{
  struct Case
  {
    Bytes head;
    // Three outcomes: 0 asks for more bytes, nullopt means the stream cannot be framed, and any
    // other value is the whole frame with head and padding. A STUN length of 8 gives 20 + 8 = 28;
    // ChannelData of 5 gives 4 + 8 = 12.
    std::optional<std::size_t> size;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x00, 0x01, 0x00}, 0},
      {{0x00, 0x01, 0x00, 0x08}, 28},
      {{0x00, 0x01, 0x00, 0x07}, std::nullopt}, // STUN length must be a multiple of 4
      {{0x40, 0x00, 0x00, 0x05}, 12},           // ChannelData padded on streams
      {{0x40, 0x00, 0x00, 0x00}, 4},
      {{0x80, 0x00, 0x00, 0x00}, std::nullopt},
      {{0xC0, 0x00, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stun::streamFrameSize(c.head), c.size) << int(c.head.size());

  // Five bytes are announced but four follow.
  EXPECT_FALSE(stun::parseChannelData(Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}));
  EXPECT_FALSE(stun::parseChannelData(Bytes{0x7f, 0xff, 0x00, 0x00}));
  // 0x7ffe is accepted where 0x7fff above is not. The two trailing zeros are tolerated as padding
  // and stay out of the payload.
  auto cd = stun::parseChannelData(Bytes{0x7f, 0xfe, 0x00, 0x02, 7, 8, 0, 0});
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x7ffe);
  EXPECT_EQ(cd->payload.size(), 2u);
}

TEST(StunCodec, Crc32KnownValue)
{
  // The standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(stun::crc32(asBytes("123456789")), 0xCBF43926u);
}

TEST(Nonce, FreshValidUntilLifetimeAndUnforgeable)
{
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The clock reads the local variable by reference, so advancing it ages the nonce without
  // waiting.
  NonceIssuer issuer([&now] { return now; });
  NonceIssuer other([&now] { return now; });
  const std::string n = issuer.issue();
  EXPECT_TRUE(issuer.valid(n));
  EXPECT_FALSE(other.valid(n)); // another key, another process

  std::string forged = n;
  // Picks whichever digit differs from the present one, so the string is sure to change.
  forged[15] = forged[15] == '0' ? '1' : '0'; // move the timestamp
  EXPECT_FALSE(issuer.valid(forged));
  EXPECT_FALSE(issuer.valid(""));
  EXPECT_FALSE(issuer.valid(n.substr(1)));

  now += std::chrono::seconds(3599);
  EXPECT_TRUE(issuer.valid(n));
  // At exactly 3600 seconds the nonce is no longer valid; the end of the lifetime is exclusive.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(issuer.valid(n));
  EXPECT_TRUE(issuer.valid(issuer.issue()));
}

TEST(PeerPolicy, DenyList)
{
  struct Case
  {
    const char* addr;
    bool denied;
    // Expected result when loopback peers are allowed. That flag lifts the ban on loopback alone:
    // link-local, multicast and unspecified addresses stay denied.
    bool deniedWithLoopback;
  };
  const Case cases[] = {
      {"8.8.8.8", false, false},
      {"10.0.0.1", false, false},
      {"0.0.0.0", true, true},
      {"0.255.1.1", true, true},
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"169.254.169.254", true, true},
      {"224.0.0.1", true, true},
      {"239.255.255.255", true, true},
      {"255.255.255.255", true, true},
      {"::", true, true},
      {"::1", true, false},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fec0::1", false, false},
      {"ff02::1", true, true},
      {"2001:db8::1", false, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:169.254.169.254", true, true},
      {"::ffff:8.8.8.8", false, false},
      {"::127.0.0.1", true, false},
      {"::169.254.169.254", true, true},
      {"::ffff:0:169.254.169.254", true, true},
      {"64:ff9b::a9fe:a9fe", true, true},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(deniedPeer(make_address(c.addr), false), c.denied) << c.addr;
    EXPECT_EQ(deniedPeer(make_address(c.addr), true), c.deniedWithLoopback) << c.addr;
  }
}

} // namespace
