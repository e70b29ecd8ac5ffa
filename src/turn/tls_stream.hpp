#pragma once
// A TURN-over-TLS client as the HTTPS listener hands it over: a TLS stream
// over a Beast TCP stream, handshake done. On its own so the ICE provider can
// pass one on without seeing the relay's sockets.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace hub::turn {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

} // namespace hub::turn
