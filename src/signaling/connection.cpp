#include "signaling/connection.hpp"

#include "common/logger.hpp"
#include "common/quote.hpp"
#include "metrics/metrics.hpp"
#include "signaling/client.hpp"
#include "signaling/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

namespace hub::signaling {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A buffer that once held a large message is given back instead of being
// kept for the life of the connection.
constexpr std::size_t keptBufferCapacity = 64 * 1024;

// What one batch of the write loop may put into the write-behind layer
// before it waits for the transport.
constexpr std::size_t batchBytes = 64 * 1024;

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

// Everything both loops share. Lives as long as either loop or a pending
// timer handler holds it; touched only on the stream's executor.
template <class WebSocket> struct Conn
{
  Conn(std::shared_ptr<Hub> h, WebSocket s, Timings t)
      : hub(std::move(h)), ws(std::move(s)), timings(t),
        client(std::make_shared<Client>(*hub, ws.get_executor())), readTimer(ws.get_executor()),
        writeTimer(ws.get_executor())
  {}

  std::shared_ptr<Hub> hub;
  WebSocket ws;
  Timings timings;
  std::shared_ptr<Client> client;

  asio::steady_timer readTimer;
  Clock::time_point readDeadline{};
  // Until the client first enters the registry; max() once it has.
  Clock::time_point registerDeadline = Clock::time_point::max();

  asio::steady_timer writeTimer;
  // Tells a write watchdog that fires late whether its write is still the one
  // in flight.
  std::uint64_t writeSeq = 0;
  bool writing = false;

  bool readEnded = false;
  // The peer's Close has arrived: the stream answers it, and nothing of ours
  // may follow that answer.
  bool peerClosed = false;

  // Ending the connection from a timer means closing the socket: every
  // pending operation on it then fails and both loops wind down. Beast's
  // websocket and TLS layers have no cancellation that reaches a write stuck
  // on a full socket buffer, and closing is what the loops do at the end anyway.
  void closeSocket()
  {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// Only a Close from the peer with an unusual status is worth a line;
// ordinary hang-ups, time-outs and protocol faults are not.
template <class WebSocket> void logPeerClose(Conn<WebSocket>& c)
{
  auto reason = c.ws.reason();
  auto code = reason.code == websocket::close_code::none ? std::uint16_t{1005} : reason.code;
  if (code != websocket::close_code::normal && code != websocket::close_code::going_away)
    logClientLine(ClientLine::ReadError, fmt::format("signaling: read error from {}: {}",
                                                     common::quote(c.client->id), describeClose(reason)));
}

// The read deadline in the watchdog shape: the pong callback only moves
// readDeadline; this timer wakes at the deadline it last saw and either
// re-arms for a later one or ends the connection.
// The registration deadline shares the timer: it wakes at whichever comes
// first. A client that has not entered the registry in time is asked to
// close with 1008, which the write loop sends as the stream's Close.
template <class WebSocket> void armReadWatchdog(std::shared_ptr<Conn<WebSocket>> c)
{
  c->readTimer.expires_at(std::min(c->readDeadline, c->registerDeadline));
  auto* timer = &c->readTimer;
  timer->async_wait([c = std::move(c)](beast::error_code ec) mutable {
    if (ec || c->readEnded)
      return;
    auto now = Clock::now();
    if (now >= c->readDeadline)
    {
      c->closeSocket();
      return;
    }
    if (now >= c->registerDeadline)
    {
      c->registerDeadline = Clock::time_point::max();
      c->client->close(websocket::close_code::policy_error);
    }
    armReadWatchdog(std::move(c));
  });
}

// now + d, or max() when that is beyond the clock's range.
Clock::time_point after(Clock::time_point now, Clock::duration d)
{
  return d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

// Bounds the write that starts right after this call by writeWait.
template <class WebSocket> void armWriteWatchdog(const std::shared_ptr<Conn<WebSocket>>& c)
{
  std::uint64_t seq = ++c->writeSeq;
  c->writing = true;
  c->writeTimer.expires_after(c->timings.writeWait);
  c->writeTimer.async_wait([c, seq](beast::error_code ec) {
    if (!ec && c->writing && c->writeSeq == seq)
      c->closeSocket();
  });
}

template <class WebSocket> void disarmWriteWatchdog(const std::shared_ptr<Conn<WebSocket>>& c)
{
  c->writing = false;
  c->writeTimer.cancel();
}

// Frames queued messages into the write-behind layer until about a socket
// buffer's worth is pending or `limit` messages are taken. Returns how many
// were taken, or nullopt when the transport has already failed.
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

// Waits, under the write deadline, until what is pending has reached the
// transport.
template <class WebSocket> asio::awaitable<beast::error_code> drain(std::shared_ptr<Conn<WebSocket>> c)
{
  armWriteWatchdog(c);
  auto [ec] = co_await c->ws.next_layer().async_drain(useTuple);
  disarmWriteWatchdog(c);
  co_return ec;
}

// What the stream does after its own Close, for when it cannot: the Close
// goes out, our side shuts, and what the peer still sends is read and
// dropped until it shuts too, so the socket does not end with a reset that
// could overtake the Close. Bounded by the write deadline.
template <class WebSocket> asio::awaitable<void> teardown(std::shared_ptr<Conn<WebSocket>> c)
{
  armWriteWatchdog(c);
  co_await asio::async_initiate<decltype(useTuple), void(beast::error_code)>(
      [&c](auto handler) {
        async_teardown(beast::role_type::server, c->ws.next_layer(), std::move(handler));
      },
      useTuple);
  disarmWriteWatchdog(c);
}

template <class WebSocket> asio::awaitable<void> readPump(std::shared_ptr<Conn<WebSocket>> c)
{
  auto& ws = c->ws;
  ws.read_message_max(maxMessageSize);

  auto opened = Clock::now();
  c->readDeadline = opened + c->timings.pongWait;
  c->registerDeadline = after(opened, c->timings.registerTimeout);
  armReadWatchdog(c);
  // The callback lives inside the stream, which Conn owns: a raw pointer
  // avoids a cycle.
  Conn<WebSocket>* raw = c.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong)
      raw->readDeadline = Clock::now() + raw->timings.pongWait;
    else if (kind == websocket::frame_type::close)
    {
      // The client has said goodbye: from now on it is neither listed nor
      // reachable, so a sender gets "peer-offline" instead of a message that
      // would vanish while the socket lingers.
      // The stream has already read the status and reason into reason().
      // The line comes first, as it always has: "read error" and then the
      // leaving line.
      raw->peerClosed = true;
      logPeerClose(*raw);
      raw->hub->Remove(*raw->client);
    }
  });

  beast::flat_buffer buffer;
  // The stream cannot write after its own read failed under it, so the
  // write loop answers a message in too many fragments and ends the socket.
  bool answerFragments = false;
  try
  {
    for (;;)
    {
      buffer.clear();
      if (buffer.capacity() > keptBufferCapacity)
        buffer.shrink_to_fit();
      auto [ec, n] = co_await ws.async_read(buffer, useTuple);
      if (ec)
      {
        answerFragments = ws.next_layer().tooManyFragments();
        // A Close the control callback has not seen (none gets here today)
        // still gets its line.
        if (ec == websocket::error::closed && !c->peerClosed)
          logPeerClose(*c);
        break;
      }
      // Binary messages are decoded exactly like text ones.
      std::string_view payload(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto in = decodeInbound(payload);
      if (!in)
      {
        metrics::get().signaling.received[static_cast<std::size_t>(metrics::MessageType::Invalid)].add();
        c->client->sendJSON(ErrorMsg{"error", "invalid json"});
        continue;
      }
      c->client->handle(*in);
      if (c->client->authed)
        c->registerDeadline = Clock::time_point::max();
    }
  }
  catch (const std::exception& e)
  {
    // Only allocation failures get here; the teardown below must still run.
    common::logf("signaling: read loop failed: {}", e.what());
  }

  // Teardown, in this order: the write loop is told to stop (so nothing new
  // is written), the registry lets go of the client (Remove is a no-op when
  // a newer client holds the identifier), then the socket goes.
  c->readEnded = true;
  c->readTimer.cancel();
  c->client->close(answerFragments ? websocket::close_code::too_big : websocket::close_code::normal);
  c->hub->Remove(*c->client);
  if (!answerFragments)
    c->closeSocket();
}

template <class WebSocket> asio::awaitable<void> writePump(std::shared_ptr<Conn<WebSocket>> c)
{
  auto& client = *c->client;
  auto nextPing = Clock::now() + c->timings.pingPeriod;
  try
  {
    for (;;)
    {
      if (client.isDone() || c->peerClosed)
      {
        // What was queued before the close is still worth sending (the
        // "wallet authentication failed" that precedes a close, say); the cap
        // keeps a producer that never stops from holding the Close back.
        // After the peer's Close only the stream's answer may go out.
        bool failed = false;
        for (std::size_t left = c->peerClosed ? 0 : sendQueueSize; left > 0 && !failed;)
        {
          auto taken = takeBatch(*c, left);
          if (!taken)
            failed = true;
          else if (*taken == 0)
            break;
          else
          {
            left -= *taken;
            failed = static_cast<bool>(co_await drain(c));
          }
        }
        if (!failed && c->ws.is_open())
        {
          armWriteWatchdog(c);
          // A failed Close changes nothing: the socket is closed below either way.
          co_await c->ws.async_close(websocket::close_reason(client.closeCode()), useTuple);
          disarmWriteWatchdog(c);
        }
        else if (!failed && c->ws.next_layer().tooManyFragments() &&
                 c->ws.next_layer().appendClose(client.closeCode()))
          co_await teardown(c);
        break;
      }

      // Pings come before messages: a client whose queue never empties is
      // busy, not gone, and a browser answers nothing but pings.
      auto now = Clock::now();
      if (now >= nextPing)
      {
        // A ticker: the next tick is one period after this one, not after the
        // moment this ping went out, unless the loop fell a whole period behind.
        nextPing += c->timings.pingPeriod;
        if (nextPing <= now)
          nextPing = now + c->timings.pingPeriod;
        armWriteWatchdog(c);
        auto [ec] = co_await c->ws.async_ping({}, useTuple);
        disarmWriteWatchdog(c);
        if (ec)
          break;
        continue;
      }

      auto taken = takeBatch(*c, sendQueueSize);
      if (!taken)
        break;
      if (*taken > 0)
      {
        if (co_await drain(c))
          break;
        continue;
      }

      // Every wake-up, spurious ones included, goes round the checks again.
      co_await client.asyncWaitForWork(nextPing, useTuple);
    }
  }
  catch (const std::exception& e)
  {
    common::logf("signaling: write loop failed: {}", e.what());
  }

  c->writing = false;
  c->writeTimer.cancel();
  c->closeSocket();
}

void logLoopFailure(std::string_view loop, const std::exception_ptr& e)
{
  if (!e)
    return;
  try
  {
    std::rethrow_exception(e);
  }
  catch (const std::exception& ex)
  {
    common::logf("signaling: {} failed: {}", loop, ex.what());
  }
  catch (...)
  {
    common::logf("signaling: {} failed", loop);
  }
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

template <class WebSocket>
asio::awaitable<void> Serve(std::shared_ptr<Hub> hub, WebSocket ws, Timings timings)
{
  // Our own clocks are the only ones: Beast's idle and handshake time-outs
  // would close on their own schedule, and the HTTP server may have left an
  // expiry on the TCP stream for the request it read.
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  beast::get_lowest_layer(ws).expires_never();
  // One frame per message, as a server sends them.
  ws.auto_fragment(false);

  auto c = std::make_shared<Conn<WebSocket>>(std::move(hub), std::move(ws), timings);
  c->ws.next_layer().countAgainst(c->client->outboundBudget());
  c->ws.next_layer().countFragments();
  auto ex = c->ws.get_executor();
  auto [order, readFailure, writeFailure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, readPump(c), asio::deferred),
                                                       asio::co_spawn(ex, writePump(c), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;

  logLoopFailure("read loop", readFailure);
  logLoopFailure("write loop", writeFailure);
}

template asio::awaitable<void> Serve<PlainWebSocket>(std::shared_ptr<Hub>, PlainWebSocket, Timings);
template asio::awaitable<void> Serve<TlsWebSocket>(std::shared_ptr<Hub>, TlsWebSocket, Timings);

} // namespace hub::signaling
