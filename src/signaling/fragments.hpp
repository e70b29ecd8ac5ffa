#pragma once
// Counts the fragments of each inbound WebSocket message from the raw bytes.
//
// A message sent as 1-byte frames cost the hub 500 times more CPU per byte
// than whole messages, and frames without payload cost CPU and count for
// nothing against the message size limit. The WebSocket stream hides frame
// boundaries, so the count is kept on the bytes under it: only headers are
// looked at (they are never masked), payloads are skipped whole.

#include <cstddef>
#include <cstdint>
#include <span>

namespace hub::signaling {

/// Most frames one inbound message may arrive in; one more and the
/// connection is closed with 1009.
inline constexpr std::size_t maxFragments = 1024;

/// Threads: one reader.
class FragmentCounter
{
public:
  /// Follows `bytes`, the next ones the peer sent. Returns false from the
  /// header of the frame that takes a message past maxFragments on (sticky).
  /// Control frames, which may come between fragments, do not count.
  /// Framing errors are left to the WebSocket stream, which fails the
  /// connection on them.
  bool feed(std::span<const std::uint8_t> bytes) noexcept
  {
    std::size_t i = 0;
    while (i < bytes.size() && !exceeded_)
    {
      if (skip_ > 0)
      {
        auto n = static_cast<std::size_t>(
            skip_ < static_cast<std::uint64_t>(bytes.size() - i) ? skip_ : bytes.size() - i);
        skip_ -= n;
        i += n;
        continue;
      }
      header_[have_++] = bytes[i++];
      if (have_ == 2)
      {
        const unsigned len7 = header_[1] & 0x7Fu;
        need_ = std::size_t{2} +
                (len7 == 126   ? 2u
                 : len7 == 127 ? 8u
                               : 0u) +
                ((header_[1] & 0x80u) ? 4u : 0u);
      }
      if (have_ == need_)
        endHeader();
    }
    return !exceeded_;
  }

  bool exceeded() const noexcept { return exceeded_; }

private:
  void endHeader() noexcept
  {
    std::uint64_t len = header_[1] & 0x7F;
    std::size_t at = 2;
    if (len >= 126)
    {
      std::size_t width = len == 126 ? 2 : 8;
      len = 0;
      for (std::size_t k = 0; k < width; ++k)
        len = (len << 8) | header_[at++];
    }
    skip_ = len;
    have_ = 0;
    need_ = 2;
    const bool control = (header_[0] & 0x08) != 0;
    if (control)
      return;
    if (++fragments_ > maxFragments)
      exceeded_ = true;
    if (header_[0] & 0x80)
      fragments_ = 0;
  }

  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t skip_ = 0;
  std::size_t fragments_ = 0;
  bool exceeded_ = false;
};

} // namespace hub::signaling
