/*
 * Checks that FragmentCounter accepts a message of up to maxFragments frames and refuses a longer
 * one, however the byte stream is cut up. Helpers join raw client frames into one byte vector,
 * which goes to a fresh counter in pieces of 1, 7 or 2^20 bytes. The payload byte 0x01 equals the
 * header of an unfinished text frame, so a counter that lost its place would take payload for new
 * frames. The verdict is read both from feed() and from exceeded(), and later traffic must not
 * reverse it.
 */
#include "signaling/fragments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hub::signaling {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame: masked with a zero key, the length in its shortest form.
Bytes frame(std::uint8_t first, std::size_t size)
{
  Bytes out;
  out.push_back(first);
  // The top bit marks the frame as masked. A size of 125 gives the single byte 0xFD, 300 gives
  // 0xFE 0x01 0x2C, and 70000 gives 0xFF and eight length bytes, highest first.
  if (size < 126)
    out.push_back(static_cast<std::uint8_t>(0x80 | size));
  else if (size <= 0xFFFF)
  {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  }
  else
  {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  out.insert(out.end(), 4, 0);
  // Payload bytes that look like headers, so skipping them is what counts.
  out.insert(out.end(), size, 0x01);
  return out;
}

constexpr std::uint8_t textMore = 0x01, textFin = 0x81, more = 0x00, fin = 0x80, ping = 0x89, pong = 0x8A;

// A message in `count` frames of `size` bytes each, with a ping after every
// `pingEvery` of them (0: none).
Bytes message(std::size_t count, std::size_t size, std::size_t pingEvery = 0)
{
  Bytes out;
  for (std::size_t i = 0; i < count; ++i)
  {
    // A lone frame is both first and final, so that case is tested first; three frames get 0x01,
    // 0x00 and 0x80.
    auto first = count == 1 ? textFin : i == 0 ? textMore : i + 1 == count ? fin : more;
    auto f = frame(first, size);
    out.insert(out.end(), f.begin(), f.end());
    // This also holds for i = 0, so with pingEvery 1 a ping follows each frame, the final one
    // included.
    if (pingEvery > 0 && i % pingEvery == 0)
    {
      auto p = frame(ping, 125);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

bool feedInPieces(FragmentCounter& counter, const Bytes& bytes, std::size_t piece)
{
  bool ok = true;
  // The loop ends at the first refusal, so the result is the verdict on the last piece fed.
  for (std::size_t at = 0; at < bytes.size() && ok; at += piece)
    ok = counter.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
  return ok;
}

TEST(FragmentCounterTest, AllowsExactlyMaxFragmentsPerMessageWhateverTheSplit)
{
  struct Case
  {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  std::vector<Case> cases = {
      {"one whole message", message(1, 10), true},
      {"many whole messages",
       [] {
         Bytes b;
         for (std::size_t i = 0; i < 3 * maxFragments; ++i)
         {
           auto m = message(1, 3);
           b.insert(b.end(), m.begin(), m.end());
         }
         return b;
       }(),
       true},
      {"exactly the most fragments", message(maxFragments, 1), true},
      {"empty fragments count", message(maxFragments + 1, 0), false},
      {"one fragment more", message(maxFragments + 1, 1), false},
      {"pings between fragments do not count", message(maxFragments, 0, 1), true},
      {"16-bit lengths are skipped", message(maxFragments, 300), true},
      {"64-bit lengths are skipped",
       [] {
         auto b = message(2, 70000);
         auto m = message(maxFragments + 1, 0);
         b.insert(b.end(), m.begin(), m.end());
         return b;
       }(),
       false},
      {"the count starts again after the final fragment",
       [] {
         auto b = message(maxFragments, 1);
         auto m = message(maxFragments, 2);
         b.insert(b.end(), m.begin(), m.end());
         auto p = frame(pong, 0);
         b.insert(b.end(), p.begin(), p.end());
         return b;
       }(),
       true},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20})
    {
      FragmentCounter counter;
      EXPECT_EQ(feedInPieces(counter, c.bytes, piece), c.ok) << c.what << ", pieces of " << piece;
      EXPECT_EQ(counter.exceeded(), !c.ok) << c.what;
    }
}

TEST(FragmentCounterTest, StaysExceeded)
{
  FragmentCounter counter;
  EXPECT_FALSE(counter.feed(message(maxFragments + 1, 0)));
  // One whole message would pass on a new counter, so this refusal comes from the state kept after
  // the first.
  EXPECT_FALSE(counter.feed(message(1, 1)));
  EXPECT_TRUE(counter.exceeded());
}

} // namespace
} // namespace hub::signaling
