#pragma once
// A stream layer that turns many small writes into few large ones.
//
// Relaying is many short messages to the same socket, and one system call per
// message cost a fifth of the hub's time. Between the WebSocket stream and the
// transport (TCP or TLS) this layer accepts every write at once by copying it
// into a pending buffer, and a single flush at a time moves that buffer to the
// transport. Whatever is written while a flush is under way goes out with the
// next one, in order. The write loop frames its data messages itself straight
// into the buffer (appendText), so a burst of queued messages costs one copy
// each and one gather of system calls; the WebSocket stream still writes its
// own frames (the opening reply, pings, pongs, Close) through
// async_write_some, and since each of its writes is appended whole, frames of
// the two writers never interleave.
//
// Everything the layer holds is charged to the client's OutboundBudget
// (when one is given): the stream's own frames must fit in it or their write
// fails with no_buffer_space, which ends the connection; a client that floods
// pings and never reads the pongs gets no further than the budget.
//
// Threads: everything runs on the stream's executor (the connection's
// strand), as the WebSocket stream requires of its next layer.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "signaling/fragments.hpp"
#include "signaling/outbound.hpp"
#include "signaling/teardown.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

namespace hub::signaling {

/// The flush state outlives the layer while a flush is under way: the
/// transport's completion may arrive after the connection is gone.
struct WriteBehindState
{
  std::string pending;
  std::string inflight;
  bool flushing = false;
  // The layer is gone: a late completion must not touch the transport.
  bool detached = false;
  boost::beast::error_code error;
  // What pending and inflight hold is charged here; may be null.
  std::shared_ptr<OutboundBudget> budget;
  // Wakes a drain waiter; exists once someone waits.
  std::unique_ptr<boost::asio::steady_timer> drained;
  std::size_t waiters = 0;
};

template <class NextLayer> class WriteBehind
{
public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit WriteBehind(Args&&... args)
      : next_(std::forward<Args>(args)...), state_(std::make_shared<WriteBehindState>())
  {}

  WriteBehind(WriteBehind&&) = default;
  WriteBehind& operator=(WriteBehind&&) = delete;
  ~WriteBehind()
  {
    if (state_)
      state_->detached = true;
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  /// Reads from the transport, counting the fragments of each message on the
  /// way. The read that takes a message past maxFragments completes with
  /// message_too_big and no bytes, and so does every read after it:
  /// tooManyFragments() then tells the connection to answer with 1009.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token)
  {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::beast::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started)
          {
            started = true;
            if (fragments_.exceeded())
            {
              auto ex = self.get_executor();
              boost::asio::post(ex,
                                [self = std::move(self)]() mutable { self(boost::beast::error_code{}, 0); });
              return;
            }
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec && counting_ && (fragments_.exceeded() || !follow(buffers, n)))
          {
            ec = boost::beast::websocket::error::message_too_big;
            n = 0;
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  /// Starts the count with the next byte read: the bytes of the opening
  /// handshake are not frames.
  void countFragments() noexcept { counting_ = true; }

  /// Whether the peer has sent a message in more than maxFragments frames.
  bool tooManyFragments() const noexcept { return fragments_.exceeded(); }

  /// Appends a Close frame with `code` and no reason, for a stream that can
  /// no longer write its own (its read failed under it). Charged without a
  /// check, like a queued message: four bytes, once.
  bool appendClose(std::uint16_t code)
  {
    if (state_->error)
      return false;
    const char frame[4] = {static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code)};
    if (state_->budget)
      state_->budget->take(sizeof frame);
    state_->pending.append(frame, sizeof frame);
    flush();
    return true;
  }

  /// Charges what the layer holds to `budget` from now on.
  /// What it holds already (the opening reply, say) is charged at once, since
  /// the flush gives back whatever it has written.
  void countAgainst(std::shared_ptr<OutboundBudget> budget)
  {
    budget->take(state_->pending.size() + state_->inflight.size());
    state_->budget = std::move(budget);
  }

  /// Takes all of `buffers` and completes (never inline) with their size, or
  /// with the error that ended an earlier flush, or with no_buffer_space
  /// (taking nothing) when they do not fit in the budget.
  template <class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token)
  {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          boost::beast::error_code ec = state_->error;
          std::size_t n = 0;
          if (!ec && state_->budget && !state_->budget->tryTake(boost::asio::buffer_size(b)))
            ec = boost::asio::error::no_buffer_space;
          if (!ec)
          {
            for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
                 ++it)
            {
              boost::asio::const_buffer piece(*it);
              state_->pending.append(static_cast<const char*>(piece.data()), piece.size());
              n += piece.size();
            }
            flush();
          }
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  /// Frames `payload` as one unmasked, unfragmented text message, as a
  /// server sends them, and appends it. Starts a flush unless one is under
  /// way. Returns false when an earlier flush failed (nothing is appended).
  /// The frame is charged to the budget without a check: it was admitted
  /// when it was queued.
  bool appendText(std::string_view payload)
  {
    if (state_->error)
      return false;
    if (state_->budget)
      state_->budget->take(framedSize(payload.size()));
    char header[10];
    std::size_t h = 0;
    header[h++] = static_cast<char>(0x81); // FIN, text
    const std::uint64_t size = payload.size();
    if (size < 126)
      header[h++] = static_cast<char>(size);
    else if (size <= 0xFFFF)
    {
      header[h++] = 126;
      header[h++] = static_cast<char>(size >> 8);
      header[h++] = static_cast<char>(size);
    }
    else
    {
      header[h++] = 127;
      for (int shift = 56; shift >= 0; shift -= 8)
        header[h++] = static_cast<char>(size >> shift);
    }
    reserveForBurst(h + payload.size());
    state_->pending.append(header, h);
    state_->pending.append(payload);
    flush();
    return true;
  }

  /// Bytes accepted but not yet handed to the transport.
  std::size_t pendingBytes() const noexcept { return state_->pending.size(); }

  /// Completes once everything appended so far has reached the transport, or
  /// with the error that stopped it. One waiter at a time.
  template <class Token> auto async_drain(Token&& token)
  {
    auto state = state_;
    if (!state->drained)
      state->drained = std::make_unique<boost::asio::steady_timer>(get_executor());
    return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
        [state, started = false](auto& self, boost::beast::error_code = {}) mutable {
          if (!started)
          {
            started = true;
            if (state->flushing && !state->error)
            {
              // Re-arming would cancel a waiter already there.
              if (state->waiters++ == 0)
                state->drained->expires_at(std::chrono::steady_clock::time_point::max());
              state->drained->async_wait(std::move(self));
              return;
            }
            auto ex = self.get_executor();
            boost::asio::post(ex, [self = std::move(self)]() mutable { self(boost::beast::error_code{}); });
            return;
          }
          self.complete(state->error);
        },
        token, next_);
  }

private:
  // The buffers are given back whenever the layer goes idle, so a burst
  // starts from nothing: one allocation of a typical batch's size then
  // saves growing the buffer step by step for each message of it.
  static constexpr std::size_t burstCapacity = 4096;
  void reserveForBurst(std::size_t n)
  {
    auto& p = state_->pending;
    if (p.capacity() - p.size() < n && p.capacity() < burstCapacity)
      p.reserve(std::max(burstCapacity, p.size() + n));
  }

  template <class MutableBuffers> bool follow(const MutableBuffers& buffers, std::size_t n)
  {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it)
    {
      boost::asio::mutable_buffer piece(*it);
      std::size_t used = piece.size() < n ? piece.size() : n;
      if (!fragments_.feed({static_cast<const std::uint8_t*>(piece.data()), used}))
        return false;
      n -= used;
    }
    return true;
  }

  void flush()
  {
    if (state_->flushing || state_->pending.empty() || state_->error)
      return;
    state_->flushing = true;
    std::swap(state_->pending, state_->inflight);
    boost::asio::async_write(next_, boost::asio::buffer(state_->inflight), Flushed{state_, &next_});
  }

  struct Flushed
  {
    std::shared_ptr<WriteBehindState> state;
    NextLayer* next;

    void operator()(boost::beast::error_code ec, std::size_t)
    {
      auto& s = *state;
      s.flushing = false;
      if (s.budget)
        s.budget->give(s.inflight.size());
      s.inflight.clear();
      if (ec)
        s.error = ec;
      else if (s.detached)
        s.error = boost::asio::error::operation_aborted;
      else if (!s.pending.empty())
      {
        s.flushing = true;
        std::swap(s.pending, s.inflight);
        boost::asio::async_write(*next, boost::asio::buffer(s.inflight), Flushed{state, next});
        return;
      }
      // Idle: most connections are, most of the time, so they hold no
      // buffers and no timer between bursts.
      std::string().swap(s.inflight);
      std::string().swap(s.pending);
      if (s.waiters > 0)
      {
        s.waiters = 0;
        s.drained->cancel();
      }
      s.drained.reset();
    }
  };

  NextLayer next_;
  std::shared_ptr<WriteBehindState> state_;
  FragmentCounter fragments_;
  bool counting_ = false;
};

namespace detail {

template <class NextLayer> struct DrainThenTeardown
{
  WriteBehind<NextLayer>& stream;
  boost::beast::role_type role;
  int step = 0;

  template <class Self> void operator()(Self& self, boost::beast::error_code ec = {})
  {
    switch (step++)
    {
    case 0:
      stream.async_drain(std::move(self));
      return;
    case 1: {
      // A failed flush changes nothing: the transport still gets torn down.
      if constexpr (std::is_same_v<NextLayer, boost::asio::ip::tcp::socket>)
      {
        if (role == boost::beast::role_type::server)
        {
          lingerAndClose(stream.next_layer(), std::move(self));
          return;
        }
      }
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.next_layer(), std::move(self));
      return;
    }
    default:
      self.complete(ec);
    }
  }
};

} // namespace detail

/// How the WebSocket stream ends a connection over this layer: what was
/// accepted goes out first, then the transport's own teardown runs.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteBehind<NextLayer>& stream, TeardownHandler&& handler)
{
  boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
      detail::DrainThenTeardown<NextLayer>{stream, role}, handler, stream);
}

} // namespace hub::signaling
