#include "signaling/connection.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace hub::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Ws = websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using test::LogCapture;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

void failOnException(std::exception_ptr e)
{
  if (!e)
    return;
  try
  {
    std::rethrow_exception(e);
  }
  catch (const std::exception& ex)
  {
    ADD_FAILURE() << "coroutine threw: " << ex.what();
  }
}

// A hub behind a bare loopback acceptor: every connection is upgraded by
// Beast and handed to Serve. Everything runs on the test's one thread.
class ConnectionTest : public ::testing::Test
{
public:
  void SetUp() override
  {
    auto made = NewHub(false, nullptr);
    ASSERT_TRUE(made.has_value());
    hub = *made;
  }

  // Runs `body` next to the accept loop until it finishes; fails the test
  // when it takes longer than `limit`.
  void run(asio::awaitable<void> body, Clock::duration limit = 15s)
  {
    asio::co_spawn(ioc, acceptLoop(this), failOnException);
    bool finished = false;
    asio::co_spawn(ioc, std::move(body), [&finished](std::exception_ptr e) {
      finished = true;
      failOnException(e);
    });
    auto deadline = Clock::now() + limit;
    while (!finished && Clock::now() < deadline)
      ioc.run_one_until(deadline);
    EXPECT_TRUE(finished) << "test body did not finish in time";
  }

  static asio::awaitable<void> acceptLoop(ConnectionTest* t)
  {
    for (;;)
    {
      auto [ec, socket] = co_await t->acceptor.async_accept(useTuple);
      if (ec)
        co_return;
      asio::co_spawn(t->ioc, serveOne(t, std::move(socket)), failOnException);
    }
  }

  static asio::awaitable<void> serveOne(ConnectionTest* t, tcp::socket socket)
  {
    PlainWebSocket ws(std::move(socket));
    auto [ec] = co_await ws.async_accept(useTuple);
    if (ec)
      co_return;
    co_await Serve(t->hub, std::move(ws), t->timings);
    ++t->served;
  }

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<Hub> hub;
  Timings timings;
  LogCapture log;
  int served = 0; // connections whose Serve has returned

  std::vector<std::string> linesContaining(std::string_view part)
  {
    auto all = log.lines();
    std::vector<std::string> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [part](const std::string& l) { return l.find(part) != std::string::npos; });
    return out;
  }
};

asio::awaitable<Ws> dial(ConnectionTest* t, tcp::endpoint ep, int receiveBuffer = 0)
{
  Ws ws(t->ioc.get_executor());
  if (receiveBuffer > 0)
  {
    auto& socket = ws.next_layer().socket();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  }
  co_await ws.next_layer().async_connect(ep, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
  co_return ws;
}

asio::awaitable<void> send(Ws* ws, std::string text)
{
  ws->text(true);
  co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::string> receive(Ws* ws)
{
  beast::flat_buffer buffer;
  co_await ws->async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

// A client registered as `id` (plain text, no escaping needed), past the
// device list and the confirmation that answer the register.
asio::awaitable<Ws> dialRegistered(ConnectionTest* t, std::string id)
{
  auto ws = co_await dial(t, t->acceptor.local_endpoint());
  co_await send(&ws, R"({"type":"register","id":")" + id + R"("})");
  co_await receive(&ws);
  co_await receive(&ws);
  co_return ws;
}

// Reads until the connection ends; returns the error that ended it.
asio::awaitable<beast::error_code> readToEnd(Ws* ws)
{
  beast::flat_buffer buffer;
  for (;;)
  {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, useTuple);
    if (ec)
      co_return ec;
  }
}

// Reads `ws` to its end beside the test body, so that Beast answers its
// pings; then sets `*end` to what ended it and `*done` to true.
void readAside(ConnectionTest* t, Ws* ws, beast::error_code* end, bool* done)
{
  asio::co_spawn(
      t->ioc,
      [](Ws* w, beast::error_code* e, bool* d) -> asio::awaitable<void> {
        *e = co_await readToEnd(w);
        *d = true;
      }(ws, end, done),
      failOnException);
}

asio::awaitable<void> sleepFor(Clock::duration d)
{
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `done` every few milliseconds; false when `limit` passes first.
asio::awaitable<bool> waitFor(std::function<bool()> done, Clock::duration limit)
{
  auto deadline = Clock::now() + limit;
  while (!done())
  {
    if (Clock::now() >= deadline)
      co_return false;
    co_await sleepFor(5ms);
  }
  co_return true;
}

TEST_F(ConnectionTest, BinaryMessagesAreHandledLikeTextAndBadJsonKeepsTheConnection)
{
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    auto ws = co_await dial(t, t->acceptor.local_endpoint());
    co_await send(&ws, R"({"type":"register","id":"a","name":"n"})");
    auto devices = co_await receive(&ws);
    EXPECT_TRUE(devices.starts_with(R"({"type":"devices","devices":[{"id":"a","name":"n")")) << devices;
    EXPECT_EQ(co_await receive(&ws), R"({"type":"registered","id":"a"})");

    ws.binary(true);
    std::string list = R"({"type":"list"})";
    co_await ws.async_write(asio::buffer(list), asio::use_awaitable);
    EXPECT_EQ(co_await receive(&ws), devices);
    EXPECT_TRUE(ws.got_text()) << "the hub answers in text";

    co_await send(&ws, "{");
    EXPECT_EQ(co_await receive(&ws), R"({"type":"error","message":"invalid json"})");
    co_await send(&ws, list);
    EXPECT_EQ(co_await receive(&ws), devices);

    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s));
    EXPECT_EQ(t->hub->count(), 0u);
    EXPECT_EQ(t->linesContaining("signaling: - a (0 online)").size(), 1u);
  }(this));
}

TEST_F(ConnectionTest, ReadLimitIsExactlyOneMebibyte)
{
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    auto ws = co_await dial(t, t->acceptor.local_endpoint());
    // A list message padded with an ignored key to the exact size.
    auto padded = [](std::size_t size) {
      std::string head = R"({"type":"list","pad":")", tail = R"("})";
      return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    co_await send(&ws, padded(maxMessageSize));
    EXPECT_EQ(co_await receive(&ws), R"({"type":"devices","devices":[]})");

    co_await send(&ws, padded(maxMessageSize + 1));
    auto ec = co_await readToEnd(&ws);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s));
    EXPECT_TRUE(t->linesContaining("read error").empty());
  }(this));
}

// `text` as a client message in `count` frames, masked with a zero key: the
// text in the first, the rest empty.
std::string fragmented(const std::string& text, std::size_t count)
{
  std::string out;
  out += static_cast<char>(count == 1 ? 0x81 : 0x01);
  out += static_cast<char>(0x80 | text.size());
  out += std::string(4, '\0') + text;
  for (std::size_t i = 1; i < count; ++i)
  {
    out += static_cast<char>(i + 1 == count ? 0x80 : 0x00);
    out += static_cast<char>(0x80);
    out += std::string(4, '\0');
  }
  return out;
}

TEST_F(ConnectionTest, MessageInMoreThanMaxFragmentsClosesWith1009)
{
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    auto ws = co_await dial(t, t->acceptor.local_endpoint());
    auto& socket = ws.next_layer().socket();
    co_await asio::async_write(socket, asio::buffer(fragmented(R"({"type":"list"})", maxFragments)),
                               asio::use_awaitable);
    EXPECT_EQ(co_await receive(&ws), R"({"type":"devices","devices":[]})");

    co_await asio::async_write(socket, asio::buffer(fragmented(R"({"type":"list"})", maxFragments + 1)),
                               asio::use_awaitable);
    auto ec = co_await readToEnd(&ws);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s));
    EXPECT_TRUE(t->linesContaining("read error").empty());
  }(this));
}

websocket::close_reason closeWith(std::uint16_t code, const char* text)
{
  websocket::close_reason r;
  r.code = code;
  r.reason = text;
  return r;
}

TEST_F(ConnectionTest, OnlyUnusualPeerCloseStatusesAreLogged)
{
  struct Case
  {
    const char* registerAs; // nullptr: stay unregistered
    websocket::close_reason reason;
    const char* wantLine; // nullptr: no read-error line
  };
  const std::vector<Case> cases = {
      {nullptr, websocket::close_reason(websocket::close_code::normal), nullptr},
      {"d1", websocket::close_reason(websocket::close_code::going_away), nullptr},
      {nullptr, closeWith(4000, "bye"), R"(signaling: read error from "": websocket: close 4000: bye)"},
      {nullptr, websocket::close_reason(), // a Close frame without a status
       R"(signaling: read error from "": websocket: close 1005 (no status))"},
      {"d\"2", websocket::close_reason(websocket::close_code::internal_error, "oops\nforged"),
       R"(signaling: read error from "d\"2": websocket: close 1011 (internal server error): oops\nforged)"},
  };
  for (const auto& c : cases)
  {
    log.take();
    int servedBefore = served;
    run([](ConnectionTest* t, Case cs, int before) -> asio::awaitable<void> {
      auto ws = co_await dial(t, t->acceptor.local_endpoint());
      if (cs.registerAs)
      {
        std::string id = cs.registerAs;
        std::string escaped;
        for (char ch : id)
        {
          if (ch == '"')
            escaped += '\\';
          escaped += ch;
        }
        co_await send(&ws, R"({"type":"register","id":")" + escaped + R"("})");
        co_await receive(&ws); // devices
        co_await receive(&ws); // registered
      }
      co_await ws.async_close(cs.reason, asio::use_awaitable);
      if (cs.reason.code != websocket::close_code::none)
      {
        EXPECT_EQ(ws.reason().code, cs.reason.code) << "the hub echoes the status";
      }
      EXPECT_TRUE(co_await waitFor([t, before] { return t->served == before + 1; }, 5s));
    }(this, c, servedBefore));
    auto lines = linesContaining("read error");
    if (c.wantLine)
    {
      ASSERT_EQ(lines.size(), 1u) << c.wantLine;
      EXPECT_EQ(lines[0], c.wantLine);
    }
    else
    {
      EXPECT_TRUE(lines.empty()) << lines.size() << " read-error lines";
    }
  }
}

TEST_F(ConnectionTest, ReplacedClientGetsOneClose1000AndLeavesNoRemovalLine)
{
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    auto older = co_await dialRegistered(t, "x");

    auto newer = co_await dial(t, t->acceptor.local_endpoint());
    co_await send(&newer, R"({"type":"register","id":"x"})");
    co_await receive(&newer);
    EXPECT_EQ(co_await receive(&newer), R"({"type":"registered","id":"x"})");

    auto ec = co_await readToEnd(&older);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(older.reason().code, websocket::close_code::normal);
    EXPECT_TRUE(older.reason().reason.empty());
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s));

    co_await send(&newer, R"({"type":"list"})");
    auto list = co_await receive(&newer);
    EXPECT_NE(list.find(R"("id":"x")"), std::string::npos) << list;
    EXPECT_EQ(t->hub->count(), 1u);
    EXPECT_TRUE(t->linesContaining("signaling: - ").empty());
    EXPECT_TRUE(t->linesContaining("read error").empty());
  }(this));
}

TEST_F(ConnectionTest, ReadDeadlineMovesOnlyWithPongs)
{
  timings = {.pongWait = 400ms, .pingPeriod = 100ms, .writeWait = 2s};
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    // The reader answers every ping (Beast pongs while a read is pending).
    auto reader = co_await dial(t, t->acceptor.local_endpoint());
    int pings = 0;
    bool emptyPayloads = true;
    reader.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
      {
        ++pings;
        emptyPayloads = emptyPayloads && payload.empty();
      }
    });
    beast::error_code readerEnd;
    bool readerDone = false;
    readAside(t, &reader, &readerEnd, &readerDone);

    // The sender keeps talking but never reads, so it never pongs.
    auto sender = co_await dial(t, t->acceptor.local_endpoint());
    auto opened = Clock::now();
    while (t->served == 0 && Clock::now() - opened < 3s)
    {
      auto [ec, n] = co_await sender.async_write(asio::buffer(std::string(R"({"type":"list"})")), useTuple);
      if (ec)
        break;
      co_await sleepFor(20ms);
    }
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 3s));
    auto lasted = Clock::now() - opened;
    EXPECT_GE(lasted, 350ms);
    EXPECT_LT(lasted, 1500ms);

    // By now the reader has lived well past one pongWait.
    co_await sleepFor(600ms);
    EXPECT_FALSE(readerDone) << readerEnd.message();
    EXPECT_GE(pings, 8);
    EXPECT_TRUE(emptyPayloads);
    co_await reader.async_close(websocket::close_code::normal, useTuple);
    EXPECT_TRUE(co_await waitFor([&] { return readerDone && t->served == 2; }, 3s));
  }(this));
}

// A client whose queue never empties is busy, not gone: it is still pinged,
// and so a browser, which answers nothing else, keeps its connection.
TEST_F(ConnectionTest, PingsGoOutWhileTheQueueNeverEmpties)
{
  // The pong deadline is generous: the client reads on the hub's own thread
  // and a ping may sit behind a socket buffer full of data. Without pings it
  // still ends the connection well inside the run.
  timings = {.pongWait = 1500ms, .pingPeriod = 100ms, .writeWait = 2s};
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    auto busy = co_await dialRegistered(t, "busy");
    auto src = co_await dialRegistered(t, "src");

    int pings = 0;
    busy.control_callback([&](websocket::frame_type kind, beast::string_view) {
      pings += kind == websocket::frame_type::ping;
    });
    beast::error_code busyEnd;
    bool busyDone = false;
    readAside(t, &busy, &busyEnd, &busyDone);

    // Refill the queue faster than any writer can empty it, for well over
    // a pong deadline.
    auto msg = std::make_shared<const std::string>(R"({"type":"data","from":"src","data":1})");
    auto until = Clock::now() + 3s;
    while (Clock::now() < until && !busyDone)
    {
      for (std::size_t i = 0; i < sendQueueSize; ++i)
        t->hub->relay("", "src", "busy", msg);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // Alive after twice the pong deadline means pongs kept coming. How many
    // pings the client has read by now depends on how fast it gets through
    // the data queued ahead of each (slow under the sanitizers); without
    // pings first there are none at all.
    EXPECT_FALSE(busyDone) << busyEnd.message();
    EXPECT_GE(pings, 3);
    t->log.take();
  }(this));
}

// Once a client's Close has arrived it is gone for everyone else at once,
// even while its socket lingers: senders hear "peer-offline".
TEST_F(ConnectionTest, ClientIsUnreachableFromTheMomentItsCloseArrives)
{
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    auto leaving = co_await dialRegistered(t, "leaving");
    auto sender = co_await dialRegistered(t, "sender");
    co_await receive(&leaving); // the list with the sender in it

    // A Close frame (status 1000, zero mask) written under the stream, so
    // the client neither waits for the answer nor ends its TCP side.
    const unsigned char close[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    co_await asio::async_write(leaving.next_layer().socket(), asio::buffer(close), asio::use_awaitable);
    // The socket lingers for up to 2 s waiting for the client's end.
    EXPECT_TRUE(co_await waitFor([t] { return t->hub->count() == 1; }, 1s));
    auto list = co_await receive(&sender);
    EXPECT_EQ(list.find("leaving"), std::string::npos) << list;
    co_await send(&sender, R"({"type":"signal","to":"leaving","data":1})");
    EXPECT_EQ(co_await receive(&sender), R"({"type":"peer-offline","message":"leaving"})");
    // The client never ends its side: the linger's own clock ends the socket.
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s));
  }(this));
}

// Answering pings is not enough: a client must enter the registry within
// the registration deadline, or it is closed with 1008; once in, it stays.
TEST_F(ConnectionTest, ClientThatDoesNotEnterTheRegistryInTimeIsClosedWith1008)
{
  struct Case
  {
    const char* what;
    bool walletAuth;
    const char* sends; // nullptr: nothing
    bool closed;
  };
  const std::vector<Case> cases = {
      {"silent", false, nullptr, true},
      {"only lists", false, R"({"type":"list"})", true},
      {"registered", false, R"({"type":"register","id":"in"})", false},
      {"challenged, never answers", true, R"({"type":"register","id":"c","wallet":"w"})", true},
  };
  for (const auto& c : cases)
  {
    hub = *NewHub(c.walletAuth, nullptr);
    timings = {.pongWait = 5s, .pingPeriod = 50ms, .writeWait = 2s, .registerTimeout = 300ms};
    int before = served;
    run([](ConnectionTest* t, Case cs, int servedBefore) -> asio::awaitable<void> {
      // Before the opening, so that the deadline, counted from it, is
      // certainly later.
      auto opened = Clock::now();
      auto ws = co_await dial(t, t->acceptor.local_endpoint());
      if (cs.sends)
        co_await send(&ws, cs.sends);
      beast::error_code end;
      bool done = false;
      readAside(t, &ws, &end, &done);
      co_await waitFor([&] { return done; }, 1500ms);
      EXPECT_EQ(done, cs.closed) << cs.what;
      if (cs.closed)
      {
        EXPECT_GE(Clock::now() - opened, 300ms) << cs.what;
        EXPECT_EQ(end, websocket::error::closed) << cs.what << ": " << end.message();
        EXPECT_EQ(ws.reason().code, websocket::close_code::policy_error) << cs.what;
        EXPECT_TRUE(co_await waitFor([t, servedBefore] { return t->served == servedBefore + 1; }, 2s));
      }
      else
      {
        co_await ws.async_close(websocket::close_code::normal, useTuple);
        EXPECT_TRUE(co_await waitFor([&] { return done; }, 2s));
      }
    }(this, c, before));
  }
}

// Pongs are owed bytes like any other: a client that floods pings and never
// reads the answers meets the outbound budget and loses its connection,
// long before the write deadline (kept far away here) could end it.
TEST_F(ConnectionTest, PingFloodWithoutReadingEndsAtTheOutboundBudget)
{
  timings = {.pongWait = 60s, .pingPeriod = 54s, .writeWait = 60s};
  run(
      [](ConnectionTest* t) -> asio::awaitable<void> {
        auto ws = co_await dial(t, t->acceptor.local_endpoint(), 4096);
        // Pings with the largest payload (125 bytes), masked with a zero key,
        // written under the stream so that nothing on this side reads.
        std::string frame = "\x89\xFD";
        frame += std::string(4, '\0') + std::string(125, 'p');
        std::string burst;
        for (int i = 0; i < 1000; ++i)
          burst += frame;
        std::size_t sent = 0;
        const std::size_t cap = 64 * maxOutboundBytes;
        while (t->served == 0 && sent < cap)
        {
          auto [ec, n] = co_await asio::async_write(ws.next_layer().socket(), asio::buffer(burst), useTuple);
          if (ec)
            break;
          sent += n;
        }
        EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s)) << sent << " bytes of pings sent";
        EXPECT_LT(sent, cap);
      }(this),
      30s);
}

TEST_F(ConnectionTest, WriteThatCannotFinishInTimeEndsTheConnection)
{
  timings = {.pongWait = 60s, .pingPeriod = 54s, .writeWait = 300ms};
  run([](ConnectionTest* t) -> asio::awaitable<void> {
    // A small receive buffer and no reading: the hub's writes to this client
    // soon block for good.
    auto ws = co_await dial(t, t->acceptor.local_endpoint(), 4096);
    co_await send(&ws, R"({"type":"register","id":"slow"})");
    std::string payload = R"({"type":"data","to":"slow","data":")" + std::string(256 * 1024, 'p') + R"("})";
    auto started = Clock::now();
    for (int i = 0; i < 48 && t->served == 0; ++i)
    {
      auto [ec, n] = co_await ws.async_write(asio::buffer(payload), useTuple);
      if (ec)
        break;
    }
    EXPECT_TRUE(co_await waitFor([t] { return t->served == 1; }, 5s));
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(t->hub->count(), 0u);
  }(this));
}

} // namespace
} // namespace hub::signaling
