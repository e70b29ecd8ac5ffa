#pragma once
// The connection layer: one upgraded WebSocket, one Client, and the two loops
// that carry bytes between them.

#include "signaling/connection_core.hpp"
#include "signaling/hub.hpp"
#include "signaling/write_behind.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace hub::signaling {

/// Largest inbound message, in bytes. Exactly this many is accepted; one more
/// and the peer gets a Close with status 1009.
inline constexpr std::size_t maxMessageSize = 1048576;

// Under the plain WebSocket a bare socket: the core owns every deadline, so
// a TCP stream's own timers would only be carried, idle, by every client.
// Without compression built in (the hub never negotiates it), so no client
// carries its state.
using PlainWebSocket = boost::beast::websocket::stream<WriteBehind<boost::asio::ip::tcp::socket>, false>;
using TlsWebSocket =
    boost::beast::websocket::stream<WriteBehind<boost::asio::ssl::stream<boost::beast::tcp_stream>>, false>;

/// Runs one client for the life of its connection: makes the Client, runs the
/// read loop (which hands each decoded message to Client::handle) and the
/// write loop (the socket's only writer of messages, pings and the final
/// Close), and completes once both have ended, the client is out of the
/// registry and the socket is closed.
///
/// `ws` must have completed its opening handshake. Its executor must be a
/// strand (or a single-threaded context): both loops and every timer of the
/// connection run on it. Serve turns off Beast's own time-outs and any expiry
/// left on a TLS connection's TCP stream; the Timings are the only clocks, and
/// ConnectionCore decides what they mean. Never
/// throws: failures of the connection end it quietly, and only a peer Close
/// with a status other than 1000 or 1001 (or none) is logged, as
/// "signaling: read error from {quoted id}: {describeClose text}".
template <class WebSocket>
boost::asio::awaitable<void> Serve(std::shared_ptr<Hub> hub, WebSocket ws, Timings timings = {});

extern template boost::asio::awaitable<void> Serve<PlainWebSocket>(std::shared_ptr<Hub>, PlainWebSocket,
                                                                   Timings);
extern template boost::asio::awaitable<void> Serve<TlsWebSocket>(std::shared_ptr<Hub>, TlsWebSocket, Timings);

/// The text the read-error line gives for a Close the peer sent:
/// "websocket: close 4000: bye", "websocket: close 1005 (no status)",
/// "websocket: close 1011 (internal server error): oops". Status 0 (a Close
/// without a status) reads as 1005. The reason is the peer's text with
/// control characters escaped, so it cannot break the log line.
std::string describeClose(const boost::beast::websocket::close_reason& reason);

} // namespace hub::signaling
