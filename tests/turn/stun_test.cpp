#include "turn/stun.hpp"

#include "turn/nonce.hpp"
#include "turn/policy.hpp"
#include "turn/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace hub::turn;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> asBytes(std::string_view s)
{
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 5769 sample messages.
const Bytes kRequest = {
  0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
  0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
  0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
  0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
  0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
  0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
  0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

const Bytes kResponseV4 = {
  0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
  0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
  0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
  0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
  0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const Bytes kResponseV6 = {
  0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
  0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
  0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
  0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
  0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
  0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

const Bytes kLongTerm = {
  0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0,
  0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83,
  0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c,
  0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34,
  0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b,
  0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14,
  0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2,
  0x8c, 0xa8, 0x96, 0x66};

TEST(StunSamples, ShortTermMessagesVerifyAndDecode)
{
  const auto key = asBytes("VOkJxbRl1RmTxUk/WvJxBt");
  const auto wrong = asBytes("VOkJxbRl1RmTxUk/WvJxBu");

  auto req = stun::Message::parse(kRequest);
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
  for (const auto& c : {Case{&kResponseV4, {make_address("192.0.2.1"), 32853}},
                        Case{&kResponseV6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"),
                                            32853}}}) {
    auto res = stun::Message::parse(*c.bytes);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->cls(), stun::Class::Success);
    EXPECT_EQ(res->xorAddress(stun::attr::XorMappedAddress), c.mapped);
    EXPECT_TRUE(res->fingerprintOk());
    EXPECT_TRUE(res->verifyIntegrity(key));
  }
}

TEST(StunSamples, LongTermRequestVerifiesUnderPreparedPassword)
{
  auto m = stun::Message::parse(kLongTerm);
  ASSERT_TRUE(m);
  const auto user = m->text(stun::attr::Username);
  const auto realm = m->text(stun::attr::Realm);
  ASSERT_TRUE(user && realm);
  EXPECT_EQ(*user, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(*realm, "example.org");
  EXPECT_EQ(m->text(stun::attr::Nonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(m->verifyIntegrity(longTermKey(*user, *realm, "TheMatrIX")));
  // The key is taken as given: no case folding or other preparation.
  EXPECT_FALSE(m->verifyIntegrity(longTermKey(*user, *realm, "thematrix")));
}

TEST(StunSamples, TamperingBreaksIntegrityAndFingerprint)
{
  Bytes b = kRequest;
  b[30] ^= 0x01; // inside SOFTWARE
  auto m = stun::Message::parse(b);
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
  const Bytes payload = {0, 1, 2, 0xff, 0x80};

  std::array<std::uint8_t, 1024> buf;
  stun::Builder b(buf, stun::messageType(stun::Method::ChannelBind, stun::Class::Error), tid);
  b.addText(stun::attr::Username, "alice:1");
  b.addText(stun::attr::Realm, "quillbrook");
  b.addText(stun::attr::Nonce, "abc");
  b.addText(stun::attr::Software, "x");
  b.addErrorCode(438);
  b.addU32(stun::attr::Lifetime, 600);
  b.addU32(stun::attr::RequestedTransport, 17u << 24);
  b.addU32(stun::attr::ChannelNumber, 0x4001u << 16);
  b.addXorAddress(stun::attr::XorMappedAddress, v4);
  b.addXorAddress(stun::attr::XorPeerAddress, v6);
  b.addXorAddress(stun::attr::XorRelayedAddress, v4);
  b.add(stun::attr::Data, payload);
  b.addUnknownAttributes(unknown);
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
  EXPECT_EQ(ua->length, 6);
  EXPECT_EQ(m->value(*ua)[0], 0x77);
  const auto* err = m->find(stun::attr::ErrorCode);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m->value(*err).data()) + 4,
                             err->length - 4u),
            "Stale Nonce");
  EXPECT_TRUE(m->verifyIntegrity(key));
  EXPECT_TRUE(m->fingerprintOk());
}

TEST(StunCodec, DataIndicationFramedInPlace)
{
  for (const auto* addr : {"198.51.100.7", "2001:db8::7"}) {
    SCOPED_TRACE(addr);
    const udp::endpoint peer{make_address(addr), 40000};
    std::array<std::uint8_t, 128> buf{};
    std::uint8_t* payload = buf.data() + stun::kMaxDataIndicationPrefix;
    const Bytes data = {9, 8, 7, 6, 5};
    std::copy(data.begin(), data.end(), payload);
    const stun::TransactionId tid{};
    std::uint8_t* start = stun::writeDataIndicationPrefix(payload, data.size(), tid, peer);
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
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes trailing = kRequest;
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  Bytes afterFingerprint = kRequest;
  afterFingerprint[3] = 0x5c;
  afterFingerprint.insert(afterFingerprint.end(), {0x80, 0x22, 0, 0});
  const Bytes huge(0x10000 + 20, 0);

  struct Case
  {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
    {"empty", {}},
    {"short header", Bytes(kRequest.begin(), kRequest.begin() + 19)},
    {"truncated body", Bytes(kRequest.begin(), kRequest.end() - 4)},
    {"extra bytes", trailing},
    {"length not multiple of 4", with(kRequest, 3, 0x57)},
    {"length beyond data", with(kRequest, 3, 0x5c)},
    {"bad cookie", with(kRequest, 4, 0x22)},
    {"top bits set", with(kRequest, 0, 0x40)},
    {"attribute overruns", with(kRequest, 23, 0xff)},
    {"integrity of wrong size", with(kRequest, 79, 0x10)},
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
  for (std::size_t i = 0; i <= stun::kMaxAttributes; ++i)
    b.addU32(stun::attr::Priority, 1);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(stun::Message::parse(b.bytes()));
}

TEST(StunCodec, BuilderRefusesToOverflow)
{
  std::array<std::uint8_t, 32> buf;
  stun::Builder b(buf, stun::messageType(stun::Method::Binding, stun::Class::Request), {});
  b.addText(stun::attr::Software, "fits");
  EXPECT_TRUE(b.ok());
  b.addText(stun::attr::Software, "does not fit");
  EXPECT_FALSE(b.ok());
  EXPECT_TRUE(b.bytes().empty());
}

TEST(StunCodec, StreamFraming)
{
  struct Case
  {
    Bytes head;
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

  EXPECT_FALSE(stun::parseChannelData(Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}));
  EXPECT_FALSE(stun::parseChannelData(Bytes{0x7f, 0xff, 0x00, 0x00}));
  auto cd = stun::parseChannelData(Bytes{0x7f, 0xfe, 0x00, 0x02, 7, 8, 0, 0});
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x7ffe);
  EXPECT_EQ(cd->payload.size(), 2u);
}

TEST(StunCodec, Crc32KnownValue)
{
  EXPECT_EQ(stun::crc32(asBytes("123456789")), 0xCBF43926u);
}

TEST(Nonce, FreshValidUntilLifetimeAndUnforgeable)
{
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  NonceIssuer issuer([&now] { return now; });
  NonceIssuer other([&now] { return now; });
  const std::string n = issuer.issue();
  EXPECT_TRUE(issuer.valid(n));
  EXPECT_FALSE(other.valid(n)); // another key, another process

  std::string forged = n;
  forged[15] = forged[15] == '0' ? '1' : '0'; // move the timestamp
  EXPECT_FALSE(issuer.valid(forged));
  EXPECT_FALSE(issuer.valid(""));
  EXPECT_FALSE(issuer.valid(n.substr(1)));

  now += std::chrono::seconds(3599);
  EXPECT_TRUE(issuer.valid(n));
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
  for (const auto& c : cases) {
    EXPECT_EQ(deniedPeer(make_address(c.addr), false), c.denied) << c.addr;
    EXPECT_EQ(deniedPeer(make_address(c.addr), true), c.deniedWithLoopback) << c.addr;
  }
}

} // namespace
