#pragma once
// One count of what the hub holds for a client's outbound bytes.
//
// A client can make the hub queue bytes for it without reading any of them:
// pongs for its pings, replies to its requests, relayed messages. The send
// queue bounds messages, not bytes, and the write-behind layer under the
// WebSocket stream takes whatever it is given. Both charge the same budget,
// so everything on the way out, from the ring to the write in flight, has
// one limit that no client action can push past.

#include <atomic>
#include <cstddef>

namespace hub::signaling {

/// What the hub holds for one client's outbound bytes: the queued messages
/// and the write-behind buffers (data frames and the stream's control frames).
/// Twice the largest inbound message, so a full-size relayed message always
/// fits beside another on its way out.
inline constexpr std::size_t maxOutboundBytes = 2 * 1024 * 1024;

/// The bytes a server frame (unmasked, unfragmented) of a `size`-byte
/// payload takes on the wire.
constexpr std::size_t framedSize(std::size_t size) noexcept
{
  return size + (size < 126 ? 2 : size <= 0xFFFF ? 4 : 10);
}

/// Threads: any. Lock-free.
class OutboundBudget
{
public:
  explicit OutboundBudget(std::size_t limit = maxOutboundBytes) noexcept : limit_(limit) {}

  /// Counts `n` more bytes held when they fit under the limit; otherwise
  /// counts nothing and returns false.
  bool tryTake(std::size_t n) noexcept
  {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do
    {
      if (n > limit_ || held > limit_ - n)
        return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }

  /// Counts `n` bytes that have already been admitted elsewhere under this
  /// budget and only changed hands (a message moving from the queue into the
  /// write-behind buffer).
  void take(std::size_t n) noexcept { held_.fetch_add(n, std::memory_order_relaxed); }

  /// `n` bytes are no longer held.
  void give(std::size_t n) noexcept { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

private:
  std::atomic<std::size_t> held_{0};
  std::size_t limit_;
};

} // namespace hub::signaling
