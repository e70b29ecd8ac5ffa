#pragma once
// STUN messages as bytes: a decoded view that never reads past what it was
// given, and a builder that writes into a caller's buffer. No sockets, no heap.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hub::turn::stun {

inline constexpr std::uint32_t magicCookie = 0x2112A442;
inline constexpr std::size_t headerSize = 20;
inline constexpr std::uint32_t fingerprintXor = 0x5354554E;
/// More attributes than this in one message is refused rather than indexed.
inline constexpr std::size_t maxAttributes = 40;

enum class Method : std::uint16_t
{
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

enum class Class : std::uint8_t
{
  Request = 0,
  Indication = 1,
  Success = 2,
  Error = 3,
};

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t ChangeRequest = 0x0003;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t EvenPort = 0x0018;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t DontFragment = 0x001A;
inline constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t PasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t Userhash = 0x001E;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t ReservationToken = 0x0022;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t Padding = 0x0026;
inline constexpr std::uint16_t ResponsePort = 0x0027;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
} // namespace attr

/// True for the comprehension-required attributes this relay understands
/// (or knowingly ignores); others in a request earn a 420.
bool isKnownRequired(std::uint16_t type) noexcept;

constexpr std::uint16_t messageType(Method m, Class c) noexcept
{
  const auto mv = static_cast<std::uint16_t>(m);
  const auto cv = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                                    ((cv & 1) << 4) | ((cv & 2) << 7));
}

/// The error codes this relay answers with.
enum class ErrorCode : std::uint16_t
{
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  UnknownAttribute = 420,
  AllocationMismatch = 437,
  StaleNonce = 438,
  AddressFamilyNotSupported = 440,
  WrongCredentials = 441,
  UnsupportedTransportProtocol = 442,
  PeerAddressFamilyMismatch = 443,
  AllocationQuotaReached = 486,
  InsufficientCapacity = 508,
};

/// Text of the reason phrase this relay sends with an error code.
std::string_view reasonPhrase(int code) noexcept;

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute
{
  std::uint16_t type = 0;
  std::uint16_t length = 0;
  std::uint16_t offset = 0; // of the value, from the start of the message
};

/// A decoded view over one message's bytes (which must outlive it).
class Message
{
public:
  /// The whole of `bytes` must be exactly one well-formed message: header
  /// with cookie, length matching, attributes that fit with their padding.
  /// Anything after FINGERPRINT is refused; attributes after
  /// MESSAGE-INTEGRITY other than the fingerprints are dropped, as the
  /// integrity does not cover them.
  static std::optional<Message> parse(std::span<const std::uint8_t> bytes) noexcept;

  std::uint16_t type() const noexcept { return type_; }
  Method method() const noexcept;
  Class cls() const noexcept;
  const TransactionId& transactionId() const noexcept { return tid_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::span<const Attribute> attributes() const noexcept { return {attrs_.data(), count_}; }

  /// The first attribute of this type, or nullptr.
  const Attribute* find(std::uint16_t type) const noexcept;
  std::span<const std::uint8_t> value(const Attribute& a) const noexcept
  {
    return bytes_.subspan(a.offset, a.length);
  }

  std::optional<std::string_view> text(std::uint16_t type) const noexcept;
  /// A 4-byte attribute read as a number (LIFETIME, REQUESTED-TRANSPORT's
  /// first byte in the top, CHANNEL-NUMBER in the top 16 bits).
  std::optional<std::uint32_t> u32(std::uint16_t type) const noexcept;
  /// XOR-MAPPED/PEER/RELAYED-ADDRESS, IPv4 or IPv6.
  std::optional<boost::asio::ip::udp::endpoint> xorAddress(const Attribute& a) const noexcept;
  std::optional<boost::asio::ip::udp::endpoint> xorAddress(std::uint16_t type) const noexcept;
  /// ERROR-CODE as its number (300..699), reason ignored.
  std::optional<int> errorCode() const noexcept;

  bool hasIntegrity() const noexcept { return integrity_ >= 0; }
  /// HMAC-SHA1 over the message up to MESSAGE-INTEGRITY, under `key`.
  bool verifyIntegrity(std::span<const std::uint8_t> key) const noexcept;
  /// True when there is no FINGERPRINT, or it matches.
  bool fingerprintOk() const noexcept;

private:
  std::span<const std::uint8_t> bytes_;
  std::uint16_t type_ = 0;
  TransactionId tid_{};
  std::array<Attribute, maxAttributes> attrs_{};
  std::size_t count_ = 0;
  // Indexes into attrs_ (the view is copied, so no pointers into itself).
  int integrity_ = -1;
  int fingerprint_ = -1;
};

/// Writes one message into `buf`. Adding past the buffer's end marks the
/// builder failed (ok() false) instead of writing.
class Builder
{
public:
  Builder(std::span<std::uint8_t> buf, std::uint16_t type, const TransactionId& tid) noexcept;

  void add(std::uint16_t type, std::span<const std::uint8_t> value) noexcept;
  void addText(std::uint16_t type, std::string_view value) noexcept;
  void addU32(std::uint16_t type, std::uint32_t value) noexcept;
  void addXorAddress(std::uint16_t type, const boost::asio::ip::udp::endpoint& ep) noexcept;
  void addErrorCode(int code, std::string_view reason) noexcept;
  void addErrorCode(int code) noexcept { addErrorCode(code, reasonPhrase(code)); }
  void addErrorCode(ErrorCode code) noexcept { addErrorCode(static_cast<int>(code)); }
  void addUnknownAttributes(std::span<const std::uint16_t> types) noexcept;
  /// MESSAGE-INTEGRITY (HMAC-SHA1 under `key`) over everything so far.
  void addIntegrity(std::span<const std::uint8_t> key) noexcept;
  void addFingerprint() noexcept;

  bool ok() const noexcept { return ok_; }
  /// The finished message (empty when the builder failed).
  std::span<const std::uint8_t> bytes() const noexcept;

private:
  std::uint8_t* reserve(std::uint16_t type, std::size_t length) noexcept;
  void setLength(std::size_t bodyLength) noexcept;

  std::span<std::uint8_t> buf_;
  std::size_t size_ = headerSize;
  bool ok_ = true;
};

/// Size of the frame at the start of a TCP stream: a STUN message (first two
/// bits 00) or ChannelData (01, padded to 4 on streams). 0 when more bytes
/// are needed to tell; nullopt when the stream cannot be TURN.
std::optional<std::size_t> streamFrameSize(std::span<const std::uint8_t> head) noexcept;

/// Channel numbers a client may bind. RFC 8656 narrowed the range to
/// 0x4000-0x4FFF, but RFC 5766 clients (coturn's among them) still pick
/// numbers up to 0x7FFE, and ChannelData framing is the same for all of them.
inline constexpr std::uint16_t minChannel = 0x4000;
inline constexpr std::uint16_t maxChannel = 0x7FFE;

/// The ChannelData at the start of `bytes`: channel number and payload.
struct ChannelData
{
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> payload;
};
std::optional<ChannelData> parseChannelData(std::span<const std::uint8_t> bytes) noexcept;

/// Room a Data indication needs in front of its payload (IPv6 peer).
inline constexpr std::size_t maxDataIndicationPrefix = 48;

/// Writes a Data indication's header, XOR-PEER-ADDRESS and DATA's own
/// header so that they end exactly at `payloadAt`, where the payload already
/// lies; returns where the message starts. The caller zeroes the padding
/// after the payload. Lets the relay frame datagrams where they were read.
std::uint8_t* writeDataIndicationPrefix(std::uint8_t* payloadAt, std::size_t payloadLength,
                                        const TransactionId& tid,
                                        const boost::asio::ip::udp::endpoint& peer) noexcept;

/// CRC-32 (ISO-HDLC) of `data`, the checksum under FINGERPRINT.
std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept;

} // namespace hub::turn::stun
