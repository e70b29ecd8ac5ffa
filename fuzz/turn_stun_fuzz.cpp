// STUN decoding: every accessor on whatever parses, and a rebuild of the
// parsed attributes that must parse back to the same list.

#include "turn/options.hpp"
#include "turn/stun.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

using namespace hub::turn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::span<const std::uint8_t> in(data, size);
  (void)stun::streamFrameSize(in);
  // The payload must fit in what follows the four-byte ChannelData header, so a 6-byte input may
  // yield at most 2 bytes.
  if (auto cd = stun::parseChannelData(in); cd && cd->payload.size() > size - 4)
    std::abort();

  const auto m = stun::Message::parse(in);
  if (!m)
    return 0;
  static const Key key = longTermKey("user", "realm", "pass");
  (void)m->method();
  (void)m->cls();
  (void)m->verifyIntegrity(key);
  (void)m->fingerprintOk();
  (void)m->errorCode();
  // Holds the largest STUN message: a 20-byte header plus a 16-bit length comes to at most 65555
  // bytes, under the 65600 here.
  std::array<std::uint8_t, 0x10000 + 64> buf;
  stun::Builder b(buf, m->type(), m->transactionId());
  std::size_t copied = 0;
  for (const auto& a : m->attributes())
  {
    if (a.offset + std::size_t{a.length} > size)
      std::abort(); // a view past the input
    (void)m->xorAddress(a);
    (void)m->text(a.type);
    (void)m->u32(a.type);
    // These values are computed over the message itself, so they are not copied; the comparison
    // loop below must skip the same types, or i falls out of step.
    if (a.type == stun::attr::MessageIntegrity || a.type == stun::attr::Fingerprint ||
        a.type == stun::attr::MessageIntegritySha256)
      continue;
    b.add(a.type, m->value(a));
    ++copied;
  }
  if (!b.ok())
    return 0;
  const auto again = stun::Message::parse(b.bytes());
  // Equal counts also keep the index i below within again's list.
  if (!again || again->attributes().size() != copied)
    std::abort();
  std::size_t i = 0;
  for (const auto& a : m->attributes())
  {
    if (a.type == stun::attr::MessageIntegrity || a.type == stun::attr::Fingerprint ||
        a.type == stun::attr::MessageIntegritySha256)
      continue;
    const auto& r = again->attributes()[i++];
    // Lengths are compared first, so memcmp reads a.length bytes only when both values have that
    // many.
    if (r.type != a.type || r.length != a.length ||
        std::memcmp(again->value(r).data(), m->value(a).data(), a.length) != 0)
      std::abort();
  }
  return 0;
}
