#include "signaling/connection.hpp"

#include "common/logger.hpp"
#include "common/quote.hpp"
#include "signaling/client.hpp"
#include "signaling/connection_core.hpp"
#include "signaling/counters.hpp"
#include "signaling/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace hub::signaling {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Operations awaited as deferred ones run inside the loop's own frame; with
// use_awaitable each would add a frame of its own for as long as it waits,
// and most clients wait in a read and a wake-up wait all their lives.
constexpr auto useTuple = asio::as_tuple(asio::deferred);

// A buffer that once held a large message is given back instead of being
// kept for the life of the connection.
constexpr std::size_t keptBufferCapacity = 64 * 1024;

// The first read of a message after a small one.
constexpr std::size_t smallRead = 256;

std::string_view closeName(std::uint16_t code)
{
  switch (code)
  {
  case 1000:
    return "normal";
  case 1001:
    return "going away";
  case 1002:
    return "protocol error";
  case 1003:
    return "unsupported data";
  case 1005:
    return "no status";
  case 1006:
    return "abnormal closure";
  case 1007:
    return "invalid payload data";
  case 1008:
    return "policy violation";
  case 1009:
    return "message too big";
  case 1010:
    return "mandatory extension missing";
  case 1011:
    return "internal server error";
  case 1012:
    return "service restart";
  case 1013:
    return "try again later";
  case 1015:
    return "TLS handshake";
  default:
    return {};
  }
}

template <class WebSocket> asio::ip::tcp::socket& socketOf(WebSocket& ws)
{
  auto& lowest = beast::get_lowest_layer(ws);
  if constexpr (std::is_same_v<std::remove_reference_t<decltype(lowest)>, asio::ip::tcp::socket>)
    return lowest;
  else
    return lowest.socket();
}

// Everything both loops share. Lives as long as either loop or a pending
// timer handler holds it; touched only on the stream's executor.
template <class WebSocket> struct Conn
{
  Conn(std::shared_ptr<Hub> h, WebSocket s, const Timings& t)
      : hub(std::move(h)), ws(std::move(s)), client(std::make_shared<Client>(*hub, ws.get_executor())),
        core(t, Clock::now()), watchdog(ws.get_executor())
  {}

  std::shared_ptr<Hub> hub;
  WebSocket ws;
  std::shared_ptr<Client> client;
  ConnectionCore core;

  // One timer for every deadline of the core, armed at the earliest it
  // knew of. A deadline that moves later (a pong, a write that ended) needs
  // nothing: the timer wakes early and re-arms.
  asio::steady_timer watchdog;
  Clock::time_point armedAt = Clock::time_point::max();

  // Serve waits on this, once the read loop has ended, for the write loop.
  bool writeLoopDone = false;
  asio::steady_timer* serveWaiter = nullptr;

  // Ending the connection from a timer means closing the socket: every
  // pending operation on it then fails and both loops wind down. Beast's
  // websocket and TLS layers have no cancellation that reaches a write stuck
  // on a full socket buffer, and closing is what the loops do at the end anyway.
  void closeSocket()
  {
    beast::error_code ignored;
    socketOf(ws).close(ignored);
  }
};

template <class WebSocket> void logPeerClose(Conn<WebSocket>& c)
{
  // Rate-limited by the log, like every line a client can cause.
  common::logf("signaling: read error from {}: {}", common::quote(common::clip(c.client->id)),
               common::clip(describeClose(c.ws.reason())));
}

template <class WebSocket> void watch(std::shared_ptr<Conn<WebSocket>> c)
{
  c->armedAt = c->core.deadline();
  if (c->armedAt == Clock::time_point::max())
    return;
  c->watchdog.expires_at(c->armedAt);
  auto* timer = &c->watchdog;
  timer->async_wait([c = std::move(c)](beast::error_code ec) mutable {
    // Cancelled: a re-arm took over, or both loops are gone.
    if (ec)
      return;
    switch (c->core.expire(Clock::now()))
    {
    case ConnectionCore::Expiry::CloseSocket:
      c->closeSocket();
      break;
    case ConnectionCore::Expiry::CloseClient:
      c->client->close(websocket::close_code::policy_error);
      break;
    case ConnectionCore::Expiry::None:
      break;
    }
    watch(std::move(c));
  });
}

// The last loop to end lets the timer's handler, and so the Conn, go.
template <class WebSocket> void stopWatchIfFinished(Conn<WebSocket>& c)
{
  if (c.core.finished())
    c.watchdog.cancel();
}

template <class WebSocket> void writeStarted(const std::shared_ptr<Conn<WebSocket>>& c)
{
  c->core.writeStarted(Clock::now());
  if (c->core.deadline() < c->armedAt)
    watch(c);
}

// Frames queued messages into the write-behind layer until batchBytes are
// pending or `limit` messages are taken. Returns how many were taken, or
// nullopt when the transport has already failed.
template <class WebSocket> std::optional<std::size_t> takeBatch(Conn<WebSocket>& c, std::size_t limit)
{
  auto& out = c.ws.next_layer();
  std::size_t taken = 0;
  while (taken < limit && out.pendingBytes() < batchBytes)
  {
    Message m = c.client->tryPop();
    if (!m)
      break;
    ++taken;
    if (!out.appendText(*m))
      return std::nullopt;
  }
  return taken;
}

// Runs one write of the write loop under the write deadline.
template <class WebSocket, class Op>
asio::awaitable<beast::error_code> timedWrite(std::shared_ptr<Conn<WebSocket>> c, Op op)
{
  writeStarted(c);
  auto [ec] = co_await op(c->ws, useTuple);
  c->core.writeFinished();
  co_return ec;
}

// What the stream does after its own Close, for when it cannot: the Close
// goes out, our side shuts, and what the peer still sends is read and
// dropped until it shuts too, so the socket does not end with a reset that
// could overtake the Close.
template <class WebSocket> auto teardownOp(std::uint16_t code)
{
  return [code](WebSocket& ws, auto token) {
    ws.next_layer().appendClose(code);
    return asio::async_initiate<decltype(token), void(beast::error_code)>(
        [&ws](auto handler) {
          async_teardown(beast::role_type::server, ws.next_layer(), std::move(handler));
        },
        token);
  };
}

// Decodes and handles one message. Not part of readPump, so that the
// decoded record lives on the stack rather than in the coroutine's frame,
// which every idle client keeps.
template <class WebSocket> void deliver(Conn<WebSocket>& c, std::string_view payload)
{
  // Binary messages are decoded exactly like text ones.
  auto in = decodeInbound(payload);
  if (!in)
  {
    counters().received[static_cast<std::size_t>(MessageType::Invalid)].add();
    c.client->sendJSON(ErrorMsg{"error", "invalid json"});
    return;
  }
  c.client->handle(*in);
  if (c.client->authed)
    c.core.admitted();
}

// Its own coroutine, so that its frame exists only while the connection
// ends rather than inside the read loop's for the connection's life.
template <class WebSocket> asio::awaitable<void> writeLoopEnded(std::shared_ptr<Conn<WebSocket>> c)
{
  asio::steady_timer ended(c->ws.get_executor(), Clock::time_point::max());
  c->serveWaiter = &ended;
  co_await ended.async_wait(useTuple);
  c->serveWaiter = nullptr;
}

template <class WebSocket> asio::awaitable<void> readPump(std::shared_ptr<Conn<WebSocket>> c)
{
  auto& ws = c->ws;
  ws.read_message_max(maxMessageSize);
  watch(c);
  // The callback lives inside the stream, which Conn owns: a raw pointer
  // avoids a cycle.
  Conn<WebSocket>* raw = c.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong)
      raw->core.pong(Clock::now());
    else if (kind == websocket::frame_type::close)
    {
      // The client has said goodbye: from now on it is neither listed nor
      // reachable, so a sender gets "peer-offline" instead of a message that
      // would vanish while the socket lingers. The stream has already read
      // the status and reason into reason(). The line comes first, as it
      // always has: "read error" and then the leaving line.
      if (raw->core.peerClose(raw->ws.reason().code))
        logPeerClose(*raw);
      raw->hub->Remove(*raw->client);
    }
  });

  beast::flat_buffer buffer;
  bool tooManyFragments = false;
  try
  {
    for (;;)
    {
      // Most clients are idle most of the time, waiting in this read: after
      // a small message the next read starts with a small buffer, which a
      // larger message grows.
      const bool small = buffer.size() <= smallRead;
      buffer.clear();
      if ((small && buffer.capacity() > smallRead) || buffer.capacity() > keptBufferCapacity)
        buffer.shrink_to_fit();
      // One await for every read of a message: each await site takes room
      // of its own in the frame, which an idle client keeps.
      beast::error_code ec;
      for (std::size_t limit = small ? smallRead : 0; !ec; limit = 0)
      {
        std::size_t n = 0;
        std::tie(ec, n) = co_await ws.async_read_some(buffer, limit, useTuple);
        if (!ec && ws.is_message_done())
          break;
      }
      if (ec)
      {
        tooManyFragments = ws.next_layer().tooManyFragments();
        // A Close the control callback has not seen (none gets here today)
        // still gets its line.
        if (ec == websocket::error::closed && !c->core.peerClosed() && c->core.peerClose(ws.reason().code))
          logPeerClose(*c);
        break;
      }
      deliver(*c, std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    }
  }
  catch (...)
  {
    // Only allocation failures get here; the teardown below must still run.
    common::logException("signaling: read loop failed", std::current_exception());
  }

  // Teardown, in this order: the write loop is told to stop (so nothing new
  // is written), the registry lets go of the client (Remove is a no-op when
  // a newer client holds the identifier), then the socket goes, unless the
  // write loop still owes the stream's Close.
  auto end = c->core.readEnded(tooManyFragments);
  c->client->close(end.closeCode);
  c->hub->Remove(*c->client);
  if (end.closeSocket)
    c->closeSocket();
  stopWatchIfFinished(*c);

  // Serve's task is this loop's: it completes once the write loop has too.
  if (!c->writeLoopDone)
    co_await writeLoopEnded(std::move(c));
}

template <class WebSocket> asio::awaitable<void> writePump(std::shared_ptr<Conn<WebSocket>> c)
{
  using Write = ConnectionCore::Write;
  auto& client = *c->client;
  try
  {
    for (bool more = true; more;)
    {
      auto step = c->core.nextWrite(Clock::now(), client.isDone());
      switch (step.kind)
      {
      case Write::Ping:
        more = !co_await timedWrite(c, [](WebSocket& ws, auto token) { return ws.async_ping({}, token); });
        break;
      case Write::Batch: {
        auto taken = takeBatch(*c, step.messages);
        if (!taken)
        {
          more = false;
          break;
        }
        c->core.took(*taken);
        if (*taken > 0)
          more = !co_await timedWrite(
              c, [](WebSocket& ws, auto token) { return ws.next_layer().async_drain(token); });
        else if (step.idleUntil != Clock::time_point::min())
          // Every wake-up, spurious ones included, goes round the core again.
          co_await client.asyncWaitForWork(step.idleUntil, useTuple);
        break;
      }
      case Write::Close: {
        websocket::close_reason reason(client.closeCode());
        // A failed Close changes nothing: the socket is closed below either way.
        co_await timedWrite(c, [reason](WebSocket& ws, auto token) { return ws.async_close(reason, token); });
        more = false;
        break;
      }
      case Write::Teardown:
        co_await timedWrite(c, teardownOp<WebSocket>(client.closeCode()));
        more = false;
        break;
      case Write::Stop:
        more = false;
        break;
      }
    }
  }
  catch (const std::exception& e)
  {
    common::logf("signaling: write loop failed: {}", e.what());
  }

  c->core.writeEnded();
  c->closeSocket();
  stopWatchIfFinished(*c);
}

} // namespace

std::string describeClose(const websocket::close_reason& reason)
{
  std::uint16_t code = reason.code == websocket::close_code::none ? std::uint16_t{1005} : reason.code;
  std::string out = "websocket: close " + std::to_string(code);
  if (auto name = closeName(code); !name.empty())
  {
    out += " (";
    out += name;
    out += ")";
  }
  if (reason.reason.empty())
    return out;
  const std::string_view peerText(reason.reason.data(), reason.reason.size());
  return common::Error::wrap(out, common::escapeControls(peerText)).text();
}

// Not a coroutine itself: the read loop's task is the one Serve returns, so
// a connection keeps no frame of Serve's for its life.
template <class WebSocket>
asio::awaitable<void> Serve(std::shared_ptr<Hub> hub, WebSocket ws, Timings timings)
{
  // Our own clocks are the only ones: Beast's idle and handshake time-outs
  // would close on their own schedule, and the HTTP server may have left an
  // expiry on the TCP stream for the request it read.
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  if constexpr (!std::is_same_v<WebSocket, PlainWebSocket>)
    beast::get_lowest_layer(ws).expires_never();
  // One frame per message, as a server sends them.
  ws.auto_fragment(false);

  auto c = std::make_shared<Conn<WebSocket>>(std::move(hub), std::move(ws), timings);
  c->ws.next_layer().countAgainst(c->client->outboundBudget());
  c->ws.next_layer().countFragments();
  // The write loop is a task of its own: no group of tasks to keep alive
  // under every idle client.
  asio::co_spawn(c->ws.get_executor(), writePump(c), [c](std::exception_ptr e) {
    common::logException("signaling: write loop failed", e);
    c->writeLoopDone = true;
    if (c->serveWaiter)
      c->serveWaiter->cancel();
  });
  return readPump(std::move(c));
}

template asio::awaitable<void> Serve<PlainWebSocket>(std::shared_ptr<Hub>, PlainWebSocket, Timings);
template asio::awaitable<void> Serve<TlsWebSocket>(std::shared_ptr<Hub>, TlsWebSocket, Timings);

} // namespace hub::signaling
