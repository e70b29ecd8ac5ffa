#pragma once
// How a server-side WebSocket over plain TCP ends.
//
// Beast 1.81's own TCP teardown shuts down sending and then reads just one
// chunk before closing, so when the peer is still sending (the rest of a
// message over the size limit, say) the close finds unread bytes and the
// kernel answers with a reset, which can destroy the Close frame (1009) we
// just wrote before the peer reads it. This one keeps reading and discarding
// until the peer's end of stream, for a bounded time and a bounded number of
// bytes, and only then closes. The write-behind layer runs it under a plain
// socket, which has no clock of its own: the time bound is a timer that
// exists only while the teardown runs, so an open connection pays nothing
// for it.

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

namespace hub::signaling {

namespace detail {

/// How long, and for how many bytes, a closing connection drains its peer.
inline constexpr auto lingerTime = std::chrono::seconds(2);
inline constexpr std::size_t lingerBytes = std::size_t{8} << 20;

struct LingeringTeardown
{
  boost::asio::ip::tcp::socket& socket;
  std::unique_ptr<std::array<char, 16384>> buf = std::make_unique<std::array<char, 16384>>();
  std::unique_ptr<boost::asio::steady_timer> timer = nullptr;
  std::size_t budget = lingerBytes;
  int state = 0;

  template <class Self> void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0)
  {
    switch (state)
    {
    case 0:
      state = 1;
      socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
      if (ec)
      {
        state = 2;
        boost::asio::post(socket.get_executor(), std::move(self));
        return;
      }
      timer = std::make_unique<boost::asio::steady_timer>(socket.get_executor(), lingerTime);
      // The socket outlives the wait only while the teardown runs: once it
      // is done the timer goes with it, and its handler sees the cancel.
      timer->async_wait([s = &socket](boost::beast::error_code timerEc) {
        if (!timerEc)
          s->cancel();
      });
      socket.async_read_some(boost::asio::buffer(*buf), std::move(self));
      return;
    case 1:
      if (!ec && n <= budget)
      {
        budget -= n;
        socket.async_read_some(boost::asio::buffer(*buf), std::move(self));
        return;
      }
      break;
    default:
      break;
    }
    timer.reset();
    boost::beast::error_code ignored;
    socket.close(ignored);
    self.complete(boost::beast::error_code{});
  }
};

} // namespace detail

/// The server's end of a plain TCP connection: our side shuts, what the peer
/// still sends is read and dropped until it shuts too (or lingerTime or
/// lingerBytes pass), then the socket closes. Always completes without error.
template <class TeardownHandler>
void lingerAndClose(boost::asio::ip::tcp::socket& socket, TeardownHandler&& handler)
{
  boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
      detail::LingeringTeardown{socket}, handler, socket);
}

} // namespace hub::signaling
