#pragma once
// How a server-side WebSocket over plain TCP ends.
//
// Beast 1.81's own TCP teardown shuts down sending and then reads just one
// chunk before closing, so when the peer is still sending (the rest of a
// message over the size limit, say) the close finds unread bytes and the
// kernel answers with a reset, which can destroy the Close frame (1009) we
// just wrote before the peer reads it. This overload, preferred by overload
// resolution for beast::tcp_stream, keeps reading and discarding until the
// peer's end of stream, for a bounded time and a bounded number of bytes, and
// only then closes. Include it before any WebSocket stream code is
// instantiated.

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace boost::beast {

namespace hub_detail {

struct LingeringTeardown
{
  tcp_stream& stream;
  std::unique_ptr<std::array<char, 16384>> buf = std::make_unique<std::array<char, 16384>>();
  std::size_t budget = std::size_t{8} << 20;
  int state = 0;

  template <class Self> void operator()(Self& self, error_code ec = {}, std::size_t n = 0)
  {
    switch (state)
    {
    case 0:
      state = 1;
      stream.socket().shutdown(net::socket_base::shutdown_send, ec);
      if (ec)
      {
        state = 2;
        net::post(stream.get_executor(), std::move(self));
        return;
      }
      stream.expires_after(std::chrono::seconds(2));
      stream.async_read_some(net::buffer(*buf), std::move(self));
      return;
    case 1:
      if (!ec && n <= budget)
      {
        budget -= n;
        stream.async_read_some(net::buffer(*buf), std::move(self));
        return;
      }
      break;
    default:
      break;
    }
    stream.expires_never();
    error_code ignored;
    stream.socket().close(ignored);
    self.complete(error_code{});
  }
};

} // namespace hub_detail

template <class TeardownHandler>
void async_teardown(role_type role, tcp_stream& stream, TeardownHandler&& handler)
{
  if (role != role_type::server)
  {
    websocket::async_teardown(role, stream.socket(), std::forward<TeardownHandler>(handler));
    return;
  }
  net::async_compose<TeardownHandler, void(error_code)>(hub_detail::LingeringTeardown{stream}, handler,
                                                        stream);
}

} // namespace boost::beast
