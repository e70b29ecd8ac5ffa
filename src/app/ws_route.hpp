#pragma once
// The /ws route: the shared-token gate, the opening-handshake checks and the
// upgrade that hands the connection to signaling.

#include "http/types.hpp"
#include "signaling/connection.hpp"
#include "signaling/hub.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::app {

/// What an operator may restrict about who opens /ws.
struct WsLimits
{
  /// WebSocket connections one address may hold at once; 0: no limit. One
  /// more is answered 429 "too many connections" and logged as "hub:
  /// upgrade refused: {address} holds {n} WebSocket connections".
  std::int64_t perIP = 256;
  /// The Origin values a browser may open /ws from, compared without regard
  /// to case; empty: any. A request whose Origin is not one of them is
  /// answered 403 "origin not allowed" and logged as "hub: upgrade refused:
  /// origin {quoted origin} not allowed". A request without Origin (not a
  /// browser) is not held to it.
  std::vector<std::string> origins;
};

/// Why a request is not a WebSocket opening handshake.
struct HandshakeFault
{
  boost::beast::http::status status; // 400 or 405
  std::string reason;                // for the "hub: upgrade failed: {reason}" line
};

/// The checks of the opening handshake in order, the first failing one
/// deciding: Connection holds the token "upgrade", Upgrade holds "websocket"
/// (tokens compared without regard to case, across repeated header lines),
/// the method is GET (else 405), Sec-WebSocket-Version holds 13, and
/// Sec-WebSocket-Key is the padded Base64 form of 16 bytes. nullopt when all
/// pass. The Origin header is never looked at.
std::optional<HandshakeFault> checkHandshake(const http::Request& req);

/// Rewrites a request that checkHandshake accepted in the one form Beast's
/// websocket accept takes: HTTP/1.1, single-token Connection, Upgrade and
/// version lines, the key without line breaks, a Host line.
void restateHandshake(http::Request& req);

/// The /ws handler. With a non-empty `token`, a request whose first "token"
/// query value differs gets 401 "unauthorized" and nothing is logged. A
/// request that fails checkHandshake gets the plain-text error reply with the
/// status's standard text and "Sec-WebSocket-Version: 13", and the line
/// "hub: upgrade failed: {reason}". Otherwise the connection is upgraded (no
/// subprotocol, no compression, no handshake time-out) and served by
/// signaling::Serve as a task of its own: the handler completes once the
/// WebSocket is open, and the HTTP session ends with it. The task holds the
/// connection's ticket, its place under `limits.perIP` and its count as a
/// WebSocket in the open-connections gauge until the connection ends.
/// Over HTTP/2 the handshake checks fail, since those requests carry no
/// Connection header.
///
/// `limits` are checked after the token and the handshake, in their order.
http::UpgradeHandler wsRoute(std::string token, std::shared_ptr<signaling::Hub> hub,
                             signaling::Timings timings = {}, WsLimits limits = {});

} // namespace hub::app
