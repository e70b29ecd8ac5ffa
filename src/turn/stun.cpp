/*
 * Reads and writes STUN messages and TURN ChannelData framing in memory, without doing any I/O. On
 * the way in, `streamFrameSize` cuts a byte stream into frames, then `Message::parse` indexes the
 * attributes of a STUN message by offset, and the accessors decode from the caller's bytes, which
 * must outlive the `Message`. On the way out, a `Builder` appends attributes to a caller's buffer
 * and updates the header length after each one. Both directions share the same hash and checksum
 * helpers, so integrity has to be added after the attributes it protects, and the fingerprint
 * last.
 */
#include "turn/stun.hpp"

#include "common/crypto.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace hub::turn::stun {

namespace {

std::uint16_t get16(const std::uint8_t* p) noexcept
{
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened before shifting, since a plain `p[0] << 24` would be done in signed int and
// overflow for bytes of 0x80 and above.
std::uint32_t get32(const std::uint8_t* p) noexcept
{
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Big-endian, keeping only the low 16 bits of `v`; a larger value is cut silently, so the range
// must be checked before the call, as `reserve` does.
void put16(std::uint8_t* p, std::size_t v) noexcept
{
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) noexcept
{
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Rounds up to the 4-byte boundary that STUN attributes are aligned to: 5 gives 8, while 8 stays
// 8.
constexpr std::size_t padded(std::size_t n) noexcept
{
  return (n + 3) & ~std::size_t{3};
}

// Four bytes of family and port, then 4 address bytes for IPv4 or 16 for IPv6.
std::size_t xorAddressLength(const boost::asio::ip::address& addr) noexcept
{
  return addr.is_v4() ? 8 : 20;
}

// An XOR-*-ADDRESS value at `p`: the port under the cookie's top half, the
// address under the cookie (IPv4) or under the cookie and transaction id
// that follow it in `header` (IPv6). Inlined: every Data indication the
// relay sends goes through it.
[[gnu::always_inline]] inline void putXorAddress(std::uint8_t* p, const boost::asio::ip::address& addr,
                                                 std::uint16_t port, const std::uint8_t* header) noexcept
{
  p[0] = 0;
  p[1] = addr.is_v4() ? 0x01 : 0x02;
  // With the STUN cookie 0x2112A442 the mask is 0x2112, so port 3478 (0x0D96) is written as
  // 0x2C84.
  put16(p + 2, static_cast<std::uint16_t>(port ^ (magicCookie >> 16)));
  if (addr.is_v4())
  {
    put32(p + 4, addr.to_v4().to_uint() ^ magicCookie);
  }
  else
  {
    // The mask is read from bytes 4 to 19 of `header`, so the cookie and transaction id must
    // already be written there before this runs.
    const auto b = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i)
      p[4 + i] = static_cast<std::uint8_t>(b[i] ^ header[4 + i]);
  }
}

// Lookup table for the reflected CRC-32, filled at compile time. Each entry is its index pushed
// through eight single-bit steps: 128 shifts down to 1 in seven steps, and the eighth turns it
// into 0xEDB88320.
struct Crc32Table
{
  std::array<std::uint32_t, 256> t{};
  constexpr Crc32Table()
  {
    for (std::uint32_t i = 0; i < 256; ++i)
    {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr Crc32Table crcTable;

// Works on the raw running state, without the initial and final inversion, so that one checksum
// can be chained over several pieces. Callers start from 0xFFFFFFFF and invert the result
// themselves.
std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept
{
  for (std::size_t i = 0; i < n; ++i)
    crc = crcTable.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The hash and the fingerprint cover a header whose length field already
// counts the attribute being added, so the builder and the verifier work on a
// patched copy of the header followed by the body as it stands.
std::array<std::uint8_t, headerSize> patchedHeader(const std::uint8_t* msg, std::size_t lengthField) noexcept
{
  std::array<std::uint8_t, headerSize> header;
  std::memcpy(header.data(), msg, headerSize);
  put16(header.data() + 2, lengthField);
  return header;
}

// HMAC-SHA1 over the patched header and the body up to offset `upTo`, passed as two pieces so the
// body needs no copy. `upTo` must be at least `headerSize`, or the subtraction wraps.
std::array<std::uint8_t, 20> hmacPatched(std::span<const std::uint8_t> key, const std::uint8_t* msg,
                                         std::size_t upTo, std::size_t lengthField) noexcept
{
  const auto header = patchedHeader(msg, lengthField);
  return common::hmacSha1(key, {header, {msg + headerSize, upTo - headerSize}});
}

// Chains the CRC over the patched header and then the body, which equals one pass over the joined
// bytes. `upTo` is where the FINGERPRINT attribute begins, so the attribute does not cover itself.
std::uint32_t fingerprintPatched(const std::uint8_t* msg, std::size_t upTo, std::size_t lengthField) noexcept
{
  const auto header = patchedHeader(msg, lengthField);
  std::uint32_t crc = crcUpdate(0xFFFFFFFFu, header.data(), headerSize);
  crc = crcUpdate(crc, msg + headerSize, upTo - headerSize);
  return (crc ^ 0xFFFFFFFFu) ^ fingerprintXor;
}

} // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept
{
  return crcUpdate(0xFFFFFFFFu, data.data(), data.size()) ^ 0xFFFFFFFFu;
}

// Tells whether a request may be processed with this attribute in it. False comes back just for
// types below 0x8000 that are not listed, the ones a STUN receiver has to reject when it does not
// understand them.
bool isKnownRequired(std::uint16_t type) noexcept
{
  switch (type)
  {
  case attr::MappedAddress:
  case attr::Username:
  case attr::MessageIntegrity:
  case attr::ErrorCode:
  case attr::UnknownAttributes:
  case attr::ChannelNumber:
  case attr::Lifetime:
  case attr::XorPeerAddress:
  case attr::Data:
  case attr::Realm:
  case attr::Nonce:
  case attr::XorRelayedAddress:
  case attr::RequestedAddressFamily:
  case attr::EvenPort:
  case attr::RequestedTransport:
  case attr::DontFragment:
  case attr::MessageIntegritySha256:
  case attr::PasswordAlgorithm:
  case attr::Userhash:
  case attr::XorMappedAddress:
  case attr::ReservationToken:
  case attr::Priority:
  case attr::UseCandidate:
    return true;
  default:
    // The upper half of the type range is optional to understand, so an unfamiliar type there
    // passes and can be ignored.
    return type >= 0x8000;
  }
}

std::string_view reasonPhrase(int code) noexcept
{
  switch (code)
  {
  case 300:
    return "Try Alternate";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 420:
    return "Unknown Attribute";
  case 437:
    return "Allocation Mismatch";
  case 438:
    return "Stale Nonce";
  case 440:
    return "Address Family not Supported";
  case 441:
    return "Wrong Credentials";
  case 442:
    return "Unsupported Transport Protocol";
  case 443:
    return "Peer Address Family Mismatch";
  case 486:
    return "Allocation Quota Reached";
  case 500:
    return "Server Error";
  case 508:
    return "Insufficient Capacity";
  default:
    return "Error";
  }
}

// Validates the framing and records where each attribute lies, without copying values. Any
// malformed part rejects the whole message, but neither the hash nor the checksum is verified
// here: `verifyIntegrity` and `fingerprintOk` do that on the result.
std::optional<Message> Message::parse(std::span<const std::uint8_t> bytes) noexcept
{
  if (bytes.size() < headerSize || bytes.size() > 0xFFFF + headerSize)
    return std::nullopt;
  const std::uint8_t* p = bytes.data();
  // STUN has the top two bits of the first byte clear, which sets it apart from ChannelData; the
  // cookie then rules out other traffic that happens to start the same way.
  if ((p[0] & 0xC0) != 0 || get32(p + 4) != magicCookie)
    return std::nullopt;
  const std::size_t length = get16(p + 2);
  // The length has to match the buffer exactly, so the caller must pass one whole message with no
  // trailing bytes.
  if (length % 4 != 0 || length + headerSize != bytes.size())
    return std::nullopt;

  Message m;
  m.bytes_ = bytes;
  m.type_ = get16(p);
  std::memcpy(m.tid_.data(), p + 8, m.tid_.size());

  std::size_t pos = headerSize;
  bool afterIntegrity = false;
  while (pos < bytes.size())
  {
    if (m.fingerprint_ >= 0)
      return std::nullopt; // FINGERPRINT must be last
    if (bytes.size() - pos < 4)
      return std::nullopt;
    const std::uint16_t type = get16(p + pos);
    const std::size_t alen = get16(p + pos + 2);
    const std::size_t valueAt = pos + 4;
    // Compared against the space left rather than by adding to the position, and with padding
    // included, so that `pos` can never move past the end.
    if (padded(alen) > bytes.size() - valueAt)
      return std::nullopt;
    pos = valueAt + padded(alen);

    const bool fingerprintOrSha256 = type == attr::Fingerprint || type == attr::MessageIntegritySha256;
    // Attributes after MESSAGE-INTEGRITY are outside its hash, so they are dropped and no accessor
    // can return them. This also skips a second MESSAGE-INTEGRITY, leaving `integrity_` at the
    // first. `pos` has already advanced, so the loop still makes progress.
    if (afterIntegrity && !fingerprintOrSha256)
      continue;
    // A message with more attributes than the fixed array holds is refused rather than truncated;
    // those skipped above do not count.
    if (m.count_ == maxAttributes)
      return std::nullopt;
    Attribute& a = m.attrs_[m.count_++];
    a.type = type;
    a.length = static_cast<std::uint16_t>(alen);
    a.offset = static_cast<std::uint16_t>(valueAt);
    if (type == attr::MessageIntegrity)
    {
      // `verifyIntegrity` reads 20 bytes at this offset without checking the length again, so it
      // has to be settled here.
      if (alen != 20)
        return std::nullopt;
      m.integrity_ = static_cast<int>(m.count_ - 1);
      afterIntegrity = true;
    }
    else if (type == attr::Fingerprint)
    {
      if (alen != 4)
        return std::nullopt;
      m.fingerprint_ = static_cast<int>(m.count_ - 1);
    }
  }
  return m;
}

// The class bits sit in between the method bits, at positions 4 and 8, so the method is gathered
// from three groups shifted together. Type 0x0113 gives method 3 here and class 3 in `cls`.
Method Message::method() const noexcept
{
  return static_cast<Method>((type_ & 0x000F) | ((type_ & 0x00E0) >> 1) | ((type_ & 0x3E00) >> 2));
}

// Bit 4 of the type becomes bit 0 of the class, and bit 8 becomes bit 1.
Class Message::cls() const noexcept
{
  return static_cast<Class>(((type_ >> 4) & 1) | ((type_ >> 7) & 2));
}

// The first match wins, so later duplicates are ignored. The pointer refers into this `Message`
// and is valid only as long as it is.
const Attribute* Message::find(std::uint16_t type) const noexcept
{
  for (std::size_t i = 0; i < count_; ++i)
    if (attrs_[i].type == type)
      return &attrs_[i];
  return nullptr;
}

std::optional<std::string_view> Message::text(std::uint16_t type) const noexcept
{
  const Attribute* a = find(type);
  if (a == nullptr)
    return std::nullopt;
  auto v = value(*a);
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// An attribute of any length other than 4 is treated as if it were absent.
std::optional<std::uint32_t> Message::u32(std::uint16_t type) const noexcept
{
  const Attribute* a = find(type);
  if (a == nullptr || a->length != 4)
    return std::nullopt;
  return get32(bytes_.data() + a->offset);
}

// Undoes the masking of `putXorAddress`. The family and the length must agree, 8 bytes for IPv4
// and 20 for IPv6; any other pairing gives nullopt.
std::optional<boost::asio::ip::udp::endpoint> Message::xorAddress(const Attribute& a) const noexcept
{
  const std::uint8_t* v = bytes_.data() + a.offset;
  if (a.length < 4)
    return std::nullopt;
  const std::uint8_t family = v[1];
  const auto port = static_cast<std::uint16_t>(get16(v + 2) ^ (magicCookie >> 16));
  if (family == 0x01 && a.length == 8)
  {
    const std::uint32_t ip = get32(v + 4) ^ magicCookie;
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ip), port);
  }
  if (family == 0x02 && a.length == 20)
  {
    boost::asio::ip::address_v6::bytes_type b{};
    const std::uint8_t* mask = bytes_.data() + 4; // cookie then transaction id
    for (std::size_t i = 0; i < 16; ++i)
      b[i] = static_cast<std::uint8_t>(v[4 + i] ^ mask[i]);
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::udp::endpoint> Message::xorAddress(std::uint16_t type) const noexcept
{
  const Attribute* a = find(type);
  if (a == nullptr)
    return std::nullopt;
  return xorAddress(*a);
}

// The code is split into a hundreds digit and a remainder: bytes 4 and 38 give 438. Hundreds
// outside 3 to 6, or a remainder above 99, yield nullopt.
std::optional<int> Message::errorCode() const noexcept
{
  const Attribute* a = find(attr::ErrorCode);
  if (a == nullptr || a->length < 4)
    return std::nullopt;
  const std::uint8_t* v = bytes_.data() + a->offset;
  const int cls = v[2] & 0x07;
  const int number = v[3];
  if (cls < 3 || cls > 6 || number > 99)
    return std::nullopt;
  return cls * 100 + number;
}

// Recomputes the hash over what precedes MESSAGE-INTEGRITY. A message without that attribute
// fails.
bool Message::verifyIntegrity(std::span<const std::uint8_t> key) const noexcept
{
  if (integrity_ < 0)
    return false;
  const Attribute& mi = attrs_[static_cast<std::size_t>(integrity_)];
  const std::size_t miStart = mi.offset - 4u;
  // The hash was made when the message ended with this attribute (4 + 20 bytes), so a later
  // FINGERPRINT must not be counted. With the attribute starting at byte 40, the length used is 40
  // + 24 - 20 = 44, whatever the real header says.
  const std::size_t lengthField = miStart + 24 - headerSize;
  const auto mac = hmacPatched(key, bytes_.data(), miStart, lengthField);
  // Compares in constant time, so the duration does not reveal how many leading bytes matched.
  return CRYPTO_memcmp(mac.data(), bytes_.data() + mi.offset, mac.size()) == 0;
}

// The fingerprint is optional, so a message without one passes; only a present and mismatching one
// gives false.
bool Message::fingerprintOk() const noexcept
{
  if (fingerprint_ < 0)
    return true;
  const Attribute& fp = attrs_[static_cast<std::size_t>(fingerprint_)];
  const std::size_t fpStart = fp.offset - 4u;
  const std::uint32_t want = fingerprintPatched(bytes_.data(), fpStart, fpStart + 8 - headerSize);
  return get32(bytes_.data() + fp.offset) == want;
}

// Writes into the caller's buffer, which must outlive the builder. A buffer too small for the
// header puts the builder in the failed state.
Builder::Builder(std::span<std::uint8_t> buf, std::uint16_t type, const TransactionId& tid) noexcept
    : buf_(buf)
{
  if (buf_.size() < headerSize)
  {
    ok_ = false;
    return;
  }
  put16(buf_.data(), type);
  put16(buf_.data() + 2, 0);
  put32(buf_.data() + 4, magicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), tid.size());
}

void Builder::setLength(std::size_t bodyLength) noexcept
{
  put16(buf_.data() + 2, bodyLength);
}

// Appends an attribute header, zeroes the padding and returns where the value goes, or null if it
// does not fit. Failure is sticky: later additions do nothing and `bytes` returns an empty span,
// so callers can chain additions and check once at the end.
std::uint8_t* Builder::reserve(std::uint16_t type, std::size_t length) noexcept
{
  // `ok_` is tested first so that the size arithmetic never runs on a buffer the constructor
  // refused. The last condition keeps the whole body within the 16-bit length field.
  if (!ok_ || length > 0xFFFF || buf_.size() - size_ < 4 + padded(length) ||
      size_ + 4 + padded(length) - headerSize > 0xFFFF)
  {
    ok_ = false;
    return nullptr;
  }
  std::uint8_t* p = buf_.data() + size_;
  put16(p, type);
  put16(p + 2, length);
  // Padding is zeroed so messages are deterministic and nothing leaks from
  // what the buffer held before.
  std::memset(p + 4 + length, 0, padded(length) - length);
  size_ += 4 + padded(length);
  setLength(size_ - headerSize);
  return p + 4;
}

void Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) noexcept
{
  // An empty value still produces an attribute of length 0, but skips the copy because its data
  // pointer may be null.
  if (std::uint8_t* p = reserve(type, value.size()); p != nullptr && !value.empty())
    std::memcpy(p, value.data(), value.size());
}

void Builder::addText(std::uint16_t type, std::string_view value) noexcept
{
  add(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

void Builder::addU32(std::uint16_t type, std::uint32_t value) noexcept
{
  if (std::uint8_t* p = reserve(type, 4); p != nullptr)
    put32(p, value);
}

void Builder::addXorAddress(std::uint16_t type, const boost::asio::ip::udp::endpoint& ep) noexcept
{
  const auto addr = ep.address();
  if (std::uint8_t* p = reserve(type, xorAddressLength(addr)); p != nullptr)
    putXorAddress(p, addr, ep.port(), buf_.data());
}

// Stores 438 as 4 and 38, the form `errorCode` reads back, followed by the reason text without a
// terminator.
void Builder::addErrorCode(int code, std::string_view reason) noexcept
{
  std::uint8_t* p = reserve(attr::ErrorCode, 4 + reason.size());
  if (p == nullptr)
    return;
  p[0] = 0;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>((code / 100) & 0x07);
  p[3] = static_cast<std::uint8_t>(code % 100);
  if (!reason.empty())
    std::memcpy(p + 4, reason.data(), reason.size());
}

// Two bytes per type. An odd count leaves half a word, which `reserve` pads: three types take 6
// bytes plus 2 zeroes.
void Builder::addUnknownAttributes(std::span<const std::uint16_t> types) noexcept
{
  std::uint8_t* p = reserve(attr::UnknownAttributes, types.size() * 2);
  if (p == nullptr)
    return;
  for (std::size_t i = 0; i < types.size(); ++i)
    put16(p + 2 * i, types[i]);
}

// Reserving first makes the length count this attribute, while the hash stops at `before`, where
// it starts. Attributes added afterwards would not be protected, and `parse` drops most of them.
void Builder::addIntegrity(std::span<const std::uint8_t> key) noexcept
{
  const std::size_t before = size_;
  std::uint8_t* p = reserve(attr::MessageIntegrity, 20);
  if (p == nullptr)
    return;
  const auto mac = hmacPatched(key, buf_.data(), before, size_ - headerSize);
  std::memcpy(p, mac.data(), mac.size());
}

// Has to be the last addition, because `parse` rejects a message with anything after it, and any
// later attribute would also change the length the checksum covered.
void Builder::addFingerprint() noexcept
{
  const std::size_t before = size_;
  std::uint8_t* p = reserve(attr::Fingerprint, 4);
  if (p == nullptr)
    return;
  put32(p, fingerprintPatched(buf_.data(), before, size_ - headerSize));
}

std::span<const std::uint8_t> Builder::bytes() const noexcept
{
  if (!ok_)
    return {};
  return {buf_.data(), size_};
}

// Size of the frame at the start of a TCP or TLS stream, including padding. Zero means that more
// bytes are needed to tell; nullopt means the stream cannot be framed.
std::optional<std::size_t> streamFrameSize(std::span<const std::uint8_t> head) noexcept
{
  if (head.size() < 4)
    return std::size_t{0};
  const std::size_t length = get16(head.data() + 2);
  switch (head[0] >> 6)
  {
  case 0:
    if (length % 4 != 0)
      return std::nullopt;
    return headerSize + length;
  case 1:
    // ChannelData counts only its payload in the length, but is padded on a stream: a length of 5
    // takes 4 + 8 = 12 bytes.
    return 4 + padded(length);
  default:
    return std::nullopt;
  }
}

// Accepts bytes beyond the declared length, so a padded stream frame works too: a 12-byte frame
// declaring 5 yields just those 5. The payload is a view into `bytes`.
std::optional<ChannelData> parseChannelData(std::span<const std::uint8_t> bytes) noexcept
{
  if (bytes.size() < 4)
    return std::nullopt;
  const std::uint16_t channel = get16(bytes.data());
  const std::size_t length = get16(bytes.data() + 2);
  if (channel < minChannel || channel > maxChannel || length > bytes.size() - 4)
    return std::nullopt;
  return ChannelData{channel, bytes.subspan(4, length)};
}

// Builds the headers of a Data indication directly in front of a payload already in place, which
// avoids moving it. The caller must leave 36 writable bytes before `payloadAt` for an IPv4 peer,
// or 48 for IPv6. The returned pointer is the start of the message.
std::uint8_t* writeDataIndicationPrefix(std::uint8_t* payloadAt, std::size_t payloadLength,
                                        const TransactionId& tid,
                                        const boost::asio::ip::udp::endpoint& peer) noexcept
{
  const auto addr = peer.address();
  const std::size_t addrLen = xorAddressLength(addr);
  const std::size_t prefix = headerSize + 4 + addrLen + 4;
  std::uint8_t* start = payloadAt - prefix;
  put16(start, messageType(Method::Data, Class::Indication));
  // Counts the payload's padding, though no padding is written here. Five bytes from an IPv4 peer
  // give 16 + 8 = 24, so the message spans 44 bytes, the last 3 of them padding after the payload.
  put16(start + 2, prefix - headerSize + padded(payloadLength));
  put32(start + 4, magicCookie);
  std::memcpy(start + 8, tid.data(), tid.size());
  std::uint8_t* p = start + headerSize;
  put16(p, attr::XorPeerAddress);
  put16(p + 2, addrLen);
  putXorAddress(p + 4, addr, peer.port(), start);
  p += 4 + addrLen;
  put16(p, attr::Data);
  // The unpadded length, so the receiver can tell the payload from its padding.
  put16(p + 2, payloadLength);
  return start;
}

} // namespace hub::turn::stun
