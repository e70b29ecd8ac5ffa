/*
 * Runs the HTTP server in-process and talks to it over real sockets, to check routing, connection
 * reuse, body limits, timeouts, upgrades, the connection cap and TLS. A test fills a Router with
 * small handlers, moves it into a TestServer and sends requests through fetch, through a raw
 * client when exact bytes or timing matter, or through curl and nghttp for TLS and HTTP/2. The
 * handlers report back through process-wide atomics, so a test must reset them or note their value
 * before its request. The TLS tests share one directory of keys and certificates made before the
 * first of them.
 */
#include "http/server.hpp"

#include "http/health.hpp"
#include "support/certificate.hpp"
#include "support/child_process.hpp"
#include "http/tls.hpp"
#include "http/counters.hpp"
#include "support/ci.hpp"
#include "support/log_capture.hpp"
#include "test_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <fstream>

using namespace hub::http;
using namespace hub::http::testing;
using hub::test::LogCapture;
using hub::test::makeSelfSignedCertificate;
using hub::test::runTool;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Router healthRouter()
{
  Router r;
  r.handle("/healthz", healthHandler());
  return r;
}

// Counts header fields by walking them, so a field sent twice counts twice.
std::size_t headerCount(const bh::response<bh::string_body>& res)
{
  return static_cast<std::size_t>(std::distance(res.begin(), res.end()));
}

// The co_return is not reached, but it makes this function a coroutine: the exception then comes
// out where the server awaits the handler and not from the call itself.
asio::awaitable<Response> throwingHandler(const Request&)
{
  throw std::runtime_error("boom");
  co_return Response{};
}

// Written by the handler while the test thread polls it, hence atomic. A test sets it to false
// before its request, since an earlier test may have left it true.
std::atomic<bool> slowHandlerCancelled{false};

// Waits far longer than the tests do, so that they see it end by cancellation. as_tuple delivers
// the cancellation as an error code and not as an exception, which lets the handler record it.
asio::awaitable<Response> slowHandler(const Request& req)
{
  asio::steady_timer t(co_await asio::this_coro::executor, 10s);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec)
    slowHandlerCancelled = true;
  co_return Response{bh::status::ok, req.version()};
}

// Takes the connection, outlives both server timeouts, then answers on it.
asio::awaitable<std::optional<Response>> lateUpgrade(Request, Connection& conn, ConnectionTicket)
{
  // Longer than the 1 s header and 2 s idle timeouts of the timeout test, so a timer left running
  // on the connection would close it before the write.
  asio::steady_timer t(co_await asio::this_coro::executor, 2500ms);
  co_await t.async_wait(asio::use_awaitable);
  // The index tells which stream type the variant holds. The tests expect 1 for a plain stream and
  // 2 for TLS, so reordering the alternatives of Connection changes their expected text.
  std::string msg = "taken:" + std::to_string(conn.index());
  if (auto* plain = std::get_if<PlainStream>(&conn))
    co_await asio::async_write(*plain, asio::buffer(msg), asio::use_awaitable);
  else if (auto* tls = std::get_if<TlsStream>(&conn))
    co_await asio::async_write(*tls, asio::buffer(msg), asio::use_awaitable);
  // An empty result means that the route has dealt with the connection itself and there is no
  // reply for the server to write.
  co_return std::nullopt;
}

// Returns a reply and leaves the connection untouched, which is how an upgrade route declines: the
// server sends the reply and goes on reading requests.
asio::awaitable<std::optional<Response>> refusingUpgrade(Request req, Connection&, ConnectionTicket)
{
  Response res{bh::status::bad_request, req.version()};
  res.body() = "no\n";
  co_return res;
}

// Echoes on a taken connection as a task of its own, holding its ticket,
// until the client leaves.
asio::awaitable<void> echoUntilClosed(PlainStream stream, ConnectionTicket)
{
  char buf[64];
  for (;;)
  {
    // A client that leaves is the normal end here. With as_tuple it arrives as an error code; an
    // exception would reach the completion handler of the spawned task and fail the test.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec)
      co_return;
  }
}

// Grows for the life of the process, so tests compare it with a value read beforehand.
std::atomic<int> takenConnections{0};

asio::awaitable<std::optional<Response>> takingUpgrade(Request, Connection& conn, ConnectionTicket ticket)
{
  // Meant for a server without TLS: get_if gives a null pointer when the variant holds another
  // stream type.
  auto* plain = std::get_if<PlainStream>(&conn);
  // Taken in a statement of its own because the arguments of one call have no fixed order, and the
  // stream is moved from in the next call.
  auto ex = plain->get_executor();
  // Stream and ticket move into the task together, so both live until the client leaves, although
  // the route returns at once.
  asio::co_spawn(ex, echoUntilClosed(std::move(*plain), std::move(ticket)), [](std::exception_ptr e) {
    if (e)
      ADD_FAILURE() << "the echo task threw";
  });
  // Raised after the hand-over, so a test that sees the new value knows that the stream has
  // already left the route.
  ++takenConnections;
  co_return std::nullopt;
}

// Reads the gauge of open HTTP/1 connections. It belongs to the process and not to one server, so
// callers compare two readings.
std::int64_t openHttp1()
{
  return hub::http::counters().open[static_cast<std::size_t>(hub::http::Protocol::Http1)].value();
}

} // namespace

TEST(Server, HealthAnswersEveryMethodWithTheSameHeaders)
{
  TestServer srv(healthRouter());
  for (std::string method : {"GET", "POST", "HEAD", "DELETE"})
  {
    SCOPED_TRACE(method);
    auto res = fetch(srv.port(), method, "/healthz", {}, method == "POST" ? "payload" : "");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bh::field::content_type], "text/plain; charset=utf-8");
    // HEAD announces the length of the body it leaves out, so 2 is right for it as well.
    EXPECT_EQ(res[bh::field::content_length], "2");
    // Content-Type and Content-Length are the whole header; any field added by the server would
    // break this count.
    EXPECT_EQ(headerCount(res), 2u);
    EXPECT_EQ(res.body(), method == "HEAD" ? "" : "ok");
  }
}

TEST(Server, RoutesExactPathsAndCleansOthers)
{
  TestServer srv(healthRouter());
  struct Case
  {
    std::string target;
    unsigned status;
    std::string location;
  };
  // The path is decoded, then cleaned, then matched. If cleaning changes it the answer is a
  // redirect, even when no route exists for the result, as with "/x/y/". The Location is escaped
  // again and carries the query unchanged: "//healthz?x=1&y" leads to "/healthz?x=1&y".
  const Case cases[] = {
      {"/healthz/", 404, ""},
      {"/", 404, ""},
      {"/healthzz", 404, ""},
      {"/heal%74hz", 200, ""},             // decoded before matching
      {"http://example/healthz", 200, ""}, // absolute form
      {"/a/../healthz", 301, "/healthz"},
      {"//healthz?x=1&y", 301, "/healthz?x=1&y"},
      {"/x/./y/", 301, "/x/y/"},
      {"/x/%2E%2E/healthz", 301, "/healthz"},
      {"/a%20b//c", 301, "/a%20b/c"},
      {"/%zz", 400, ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.target);
    auto res = fetch(srv.port(), "GET", c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // Beast gives an empty string for a field that is absent, so the empty location in the table
    // also covers replies without the header.
    EXPECT_EQ(res[bh::field::location], c.location);
    if (c.status == 404)
    {
      EXPECT_EQ(res.body(), "404 page not found\n");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(res[bh::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST(Server, PersistentAndPipelinedRequests)
{
  TestServer srv(healthRouter());
  TestHttpClient c(srv.port());
  c.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "ok");
  // Three requests in a single write: the server must keep the bytes it has read past the first
  // request and answer in order.
  c.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: h\r\n\r\n"
         "GET /nope HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read().body(), "ok");
  // The reply to HEAD has a Content-Length of 2 but no body. The client has to be told so, or it
  // would take the start of the next reply for the body.
  EXPECT_EQ(c.read(true).body(), "");
  auto last = c.read();
  EXPECT_EQ(last.result_int(), 404u);
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(c.readToClose().second);

  // HTTP/1.0 needs no Host header, and without a request to keep the connection it is closed after
  // the reply.
  TestHttpClient old(srv.port());
  old.send("GET /healthz HTTP/1.0\r\n\r\n");
  auto res = old.read();
  EXPECT_EQ(res.version(), 10u);
  EXPECT_EQ(res.body(), "ok");
  EXPECT_TRUE(old.readToClose().second);
}

TEST(Server, MalformedRequestsEndOnlyTheirConnection)
{
  TestServer srv(healthRouter());
  // The last entry has a header value of 1048576 + 10 bytes, which exceeds the header limit and
  // gives 431 where the others give 400.
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n\r\n", // no Host
      "GET /healthz HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: h\r\nX: " + std::string((1u << 20) + 10, 'a') + "\r\n\r\n",
  };
  // Runs parallel to the array above: the status at an index belongs to the request at the same
  // index, so both must be changed together.
  const unsigned want[] = {400, 400, 400, 431};
  for (std::size_t i = 0; i < std::size(bad); ++i)
  {
    SCOPED_TRACE(i);
    TestHttpClient c(srv.port());
    c.send(bad[i]);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), want[i]);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(c.readToClose().second);
    // A fresh connection after each bad request shows that the damage stayed with the old one.
    EXPECT_EQ(fetch(srv.port(), "GET", "/healthz").body(), "ok");
  }
}

TEST(Server, HandlerFailureEndsOnlyThatConnection)
{
  // Created before the server starts so that the line about the failed handler is captured.
  LogCapture log;
  Router r = healthRouter();
  r.handle("/boom", &throwingHandler);
  TestServer srv(std::move(r));
  TestHttpClient c(srv.port());
  c.send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  auto [bytes, closed] = c.readToClose();
  EXPECT_TRUE(closed);
  // The client gets no error reply at all, just the close.
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(fetch(srv.port(), "GET", "/healthz").body(), "ok");
  auto lines = log.lines();
  // Exactly one line: the successful request to /healthz must not log anything.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: panic serving 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": boom"), std::string::npos) << lines[0];
}

TEST(Server, BodyLimitPerRoute)
{
  Router r = healthRouter();
  r.handle("/small", healthHandler(), Body::upTo(10));
  TestServer srv(std::move(r));
  // Ten bytes are exactly the limit and pass. The eleven that follow are refused, and that
  // connection is closed.
  EXPECT_EQ(fetch(srv.port(), "POST", "/small", {}, "0123456789").result_int(), 200u);
  TestHttpClient c(srv.port());
  c.send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "http: request body too large\n");
  EXPECT_TRUE(c.readToClose().second);

  // Expect: 100-continue gets its interim reply before the body is sent.
  TestHttpClient e(srv.port());
  // No body is sent yet. A server that waited for it before answering would leave both sides
  // waiting for each other.
  e.send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = e.read();
  EXPECT_EQ(interim.result_int(), 100u);
  e.send("abc");
  EXPECT_EQ(e.read().body(), "ok");
}

// Reports how much of the body reached the handler. On a route that declares no body this is 0
// even when the client sends one, which tells a dropped body from one that was read.
asio::awaitable<Response> bodySize(const Request& req)
{
  Response res{bh::status::ok, req.version()};
  res.body() = std::to_string(req.body().size());
  co_return res;
}

// Routes that differ only in the body they declare.
Router bodyRouter()
{
  Router r = healthRouter();
  r.handle("/none", &bodySize);
  // The check runs on the header alone, before the body is read. An empty result lets the request
  // go on to the handler; a reply is sent in the handler's place.
  r.handle("/some", &bodySize, Body::upTo(100, [](const Request& req) -> std::optional<Response> {
             if (req.target().find("deny") == std::string_view::npos)
               return std::nullopt;
             Response res{bh::status::unauthorized, req.version()};
             res.body() = "denied";
             return res;
           }));
  return r;
}

TEST(Server, BodiesAreReadOnlyWhereTheRouteTakesThem)
{
  TestServer srv(bodyRouter());
  // As long as the server will still read and throw away in order to keep a connection; one byte
  // more must close it.
  const std::string big(discardLimit, 'x');
  struct Case
  {
    const char* name;
    std::string head; // request line and headers, without the blank line
    std::string sent; // the body bytes sent before the reply is awaited
    std::string rest; // body bytes sent after the reply
    unsigned status;
    std::string body;
    bool kept;            // the connection carries a next request
    // Initialised from kept, so it must stay declared after it. The two differ for the chunked
    // case: its reply says keep-alive before the server can know that the body will pass the
    // limit.
    bool saysKept = kept; // what the reply's header announces
  };
  // The chunk size 40001 is hexadecimal for 262145, which matches big plus one "x" only while
  // discardLimit is 262144. A change of that constant needs a new chunk size here. In the two
  // cases with a large declared length and nothing sent, the Content-Length alone decides.
  const Case cases[] = {
      {"small body to a no-body route", "POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: 5", "", "abcde",
       200, "0", true},
      {"discard limit exactly",
       "POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()), "", big, 200, "0",
       true},
      {"declared over the discard limit", "POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999", "",
       "", 200, "0", false},
      {"chunked past the discard limit", "POST /none HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", "",
       "40001\r\n" + big + "x\r\n0\r\n\r\n", 200, "0", false, true},
      {"header check answers unread", "POST /some?deny HTTP/1.1\r\nHost: h\r\nContent-Length: 50", "",
       std::string(50, 'y'), 401, "denied", true},
      {"body route reads it whole", "POST /some HTTP/1.1\r\nHost: h\r\nContent-Length: 10", "0123456789", "",
       200, "10", true},
      {"body route over its limit", "POST /some HTTP/1.1\r\nHost: h\r\nContent-Length: 101", "", "", 413,
       "http: request body too large\n", false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    TestHttpClient conn(srv.port());
    conn.send(c.head + "\r\n\r\n" + c.sent);
    // The reply comes before the rest of the body is sent: nothing waits for it.
    auto res = conn.read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.keep_alive(), c.saysKept);
    if (!c.rest.empty())
      conn.send(c.rest);
    if (c.kept)
    {
      // The server must have dropped exactly the body bytes sent above. One byte too few or too
      // many and this request line would not parse.
      conn.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(conn.read().body(), "ok");
    }
    else
    {
      EXPECT_TRUE(conn.readToClose().second);
    }
  }
}

TEST(Server, StalledBodiesAndStalledReadersAreClosed)
{
  ServerOptions opts;
  opts.bodyTimeout = 1s;
  opts.writeTimeout = 1s;
  Router r = bodyRouter();
  // Static, so the handler below can use it without a capture. At 32 MiB it is meant to exceed
  // what the socket buffers take, so that the write stalls when the client stops reading.
  static const std::string huge(32u << 20, 'z');
  r.handle("/huge", [](const Request& req) -> asio::awaitable<Response> {
    Response res{bh::status::ok, req.version()};
    res.body() = huge;
    co_return res;
  });
  TestServer srv(std::move(r), opts);

  // A body that stops arriving: closed after the body deadline, unanswered,
  // on a body route and while a no-body route drops it.
  for (const char* head : {"POST /some HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n0123",
                           "POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n0123"})
  {
    SCOPED_TRACE(head);
    // The client waits 5 s, well past the 1 s server deadlines, so the close it sees comes from
    // the server.
    TestHttpClient c(srv.port(), 5s);
    c.send(head);
    auto [bytes, closed] = c.readToClose();
    EXPECT_TRUE(closed);
    // Compares two conditions: no 200 must go with /some and a 200 with /none. The body route
    // waits for the whole body and stays silent, while the other answers first and drops the body
    // afterwards.
    EXPECT_EQ(bytes.find("HTTP/1.1 200") == std::string::npos,
              std::string_view(head).find("/some") != std::string_view::npos);
  }

  // A reader that takes nothing: the reply is abandoned, not finished.
  TestHttpClient slow(srv.port(), 5s);
  slow.send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reading nothing for 3 s lets the 1 s write deadline pass. What is read afterwards is what the
  // buffers had already taken.
  std::this_thread::sleep_for(3s);
  auto [bytes, closed] = slow.readToClose();
  EXPECT_TRUE(closed);
  EXPECT_LT(bytes.size(), huge.size());
}

TEST(Server, HeaderAndIdleTimeoutsCloseConnections)
{
  ServerOptions opts;
  opts.headerTimeout = 1s;
  opts.idleTimeout = 2s;
  Router r = healthRouter();
  r.upgrade("/up", &lateUpgrade);
  TestServer srv(std::move(r), opts);

  // Measures from the call to the close, so it has to be called right after the last bytes are
  // sent or received.
  auto timeClose = [](TestHttpClient& c) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.readToClose().second);
    return std::chrono::steady_clock::now() - start;
  };

  TestHttpClient partial(srv.port());
  partial.send("GET /healthz HTTP/1.1\r\nHost: h\r\n");
  auto t = timeClose(partial);
  EXPECT_GE(t, 900ms);
  // The upper bound lies below the 2 s idle timeout, so the close must come from the 1 s header
  // timer. The lower bound allows 100 ms of slack.
  EXPECT_LT(t, 1900ms);

  // A later request's header is timed from its first byte, after an idle wait.
  TestHttpClient slowSecond(srv.port());
  slowSecond.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(slowSecond.read().body(), "ok");
  std::this_thread::sleep_for(1500ms); // longer than headerTimeout, shorter than idleTimeout
  slowSecond.send("GET /healthz HTTP/1.1\r\n");
  // Had the header timer started with the end of the first reply, the connection would have been
  // closed during the 1.5 s pause and this wait would be near zero.
  t = timeClose(slowSecond);
  EXPECT_GE(t, 900ms);
  EXPECT_LT(t, 1900ms);

  TestHttpClient idle(srv.port());
  idle.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.read().body(), "ok");
  t = timeClose(idle);
  // The 1 s header timer must not run while no byte of a next request has arrived, so the close
  // comes at about 2 s.
  EXPECT_GE(t, 1900ms);
  EXPECT_LT(t, 2900ms);

  // A connection taken by an upgrade route keeps no timer.
  TestHttpClient up(srv.port());
  up.send("GET /up HTTP/1.1\r\nHost: h\r\n\r\n");
  auto [bytes, closed] = up.readToClose();
  // The text arrives after 2.5 s, past both timeouts, and the 1 is the variant index of a plain
  // stream.
  EXPECT_EQ(bytes, "taken:1");
}

// The route returns as soon as it has the stream, so the HTTP session ends
// under a connection that lives on; the ticket keeps it counted against the
// cap and in the gauge until it ends.
TEST(Server, ATakenConnectionKeepsItsPlaceAfterTheRouteReturns)
{
  ServerOptions opts;
  opts.maxConnections = 1;
  Router r = healthRouter();
  r.upgrade("/up", &takingUpgrade);
  TestServer srv(std::move(r), opts);
  const auto openBefore = openHttp1();
  const int takenBefore = takenConnections.load();

  auto taken = std::make_unique<TestHttpClient>(srv.port());
  taken->send("GET /up HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waits up to 500 times 10 ms, 5 s in all, and stops as soon as the route has handed over the
  // stream.
  for (int i = 0; i < 500 && takenConnections.load() == takenBefore; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(takenConnections.load(), takenBefore + 1);
  taken->send("ping");
  // The temporary array lives until the end of the full expression, which covers the call. Its
  // content is dropped; the four bytes of "ping" coming back are the proof.
  EXPECT_EQ(::recv(taken->fd(), std::array<char, 16>{}.data(), 16, 0), 4) << "the stream outlives the route";
  EXPECT_EQ(openHttp1(), openBefore + 1);

  // At the cap: a second client waits in the backlog, unanswered.
  TestHttpClient waiting(srv.port(), 2500ms);
  // The system completes the connect and takes the bytes although the server has not accepted the
  // connection, so sending works here.
  waiting.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  auto [early, closed] = waiting.readToClose();
  EXPECT_EQ(early, "");
  // Not closed means that the client's own 2.5 s ran out with the connection still open: it was
  // held back, not refused.
  EXPECT_FALSE(closed);

  // The taken connection ends, and with it its place.
  taken.reset();
  // The request sent before is answered without being sent again, now that the ticket is gone and
  // the server accepts once more.
  EXPECT_EQ(waiting.read().body(), "ok");
}

TEST(Server, RefusedUpgradeAnswersAndKeepsTheConnection)
{
  Router r = healthRouter();
  r.upgrade("/ws", &refusingUpgrade);
  TestServer srv(std::move(r));
  TestHttpClient c(srv.port());
  c.send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "no\n");
  c.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "ok");
}

TEST(Server, ClientLeavingCancelsTheHandler)
{
  Router r;
  r.handle("/slow", &slowHandler);
  TestServer srv(std::move(r));
  slowHandlerCancelled = false;
  {
    TestHttpClient c(srv.port());
    c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // Gives the handler time to start its timer before the client's destructor closes the
    // connection at the end of this block.
    std::this_thread::sleep_for(100ms);
  }
  // At most 50 times 20 ms, 1 s, far below the handler's 10 s timer.
  for (int i = 0; i < 50 && !slowHandlerCancelled; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(slowHandlerCancelled);
}

TEST(Server, ListenErrorsReadLikeTheLog)
{
  TestServer first(healthRouter());
  std::string busy = "127.0.0.1:" + std::to_string(first.port());
  struct Case
  {
    std::string addr;
    std::string error;
  };
  // Three different failures: a port that the first server still holds, an address without a port,
  // and a port above 65535. A failed open does not throw; the text is read from openError.
  const Case cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
  };
  for (const auto& c : cases)
  {
    ServerOptions o;
    o.addr = c.addr;
    TestServer s(healthRouter(), o);
    EXPECT_EQ(s.openError(), c.error);
  }
}

TEST(Server, EmptyHostListensOnEveryInterface)
{
  ServerOptions o;
  // Port 0 lets the system pick a free port, which srv.port() then reports.
  o.addr = ":0";
  TestServer srv(healthRouter(), o);
  ASSERT_EQ(srv.openError(), "");
  EXPECT_EQ(fetch(srv.port(), "GET", "/healthz").body(), "ok");
  // Only a host without IPv6 loopback may skip; any other failure counts.
  {
    // Binds to the IPv6 loopback with an acceptor of its own, so the decision to skip rests on the
    // host and not on the server under test.
    asio::io_context ioc;
    tcp::acceptor probe(ioc);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec)
      probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec)
      HUB_SKIP("no IPv6 loopback here: " << ec.message());
  }
  // The -g option stops curl from reading the brackets of the IPv6 address as a pattern.
  auto out = runTool({"sh", "-c",
                      "curl -s -g --max-time 5 'http://[::1]:" + std::to_string(srv.port()) + "/healthz'"})
                 .second;
  EXPECT_EQ(out, "ok");
}

// A minimal ClientHello offering `version` (0x0302 for TLS 1.1, 0x0303 for
// 1.2) with ECDHE-ECDSA-AES128-GCM-SHA256 and the extensions a P-256 server
// needs to answer it.
std::string tlsClientHello(unsigned version)
{
  // Writes two bytes, high byte first, as TLS does: 0xc02b becomes 0xc0, 0x2b.
  auto u16 = [](std::string& o, unsigned v) {
    o += static_cast<char>((v >> 8) & 0xff);
    o += static_cast<char>(v & 0xff);
  };
  // An extension is a type, a length and its data. In the first one the length is 4: two bytes for
  // the length of the list, which is 2, and two for its single group. The parts are built from the
  // inside out because each outer layer needs the finished length of the inner one.
  std::string ext;
  u16(ext, 0x000a);
  u16(ext, 4);
  u16(ext, 2);
  u16(ext, 0x0017); // supported_groups: P-256
  u16(ext, 0x000b);
  u16(ext, 2);
  ext += '\x01';
  ext += '\x00'; // ec_point_formats: uncompressed
  u16(ext, 0x000d);
  u16(ext, 4);
  u16(ext, 2);
  u16(ext, 0x0403); // signature_algorithms
  std::string body;
  u16(body, version);
  body += std::string(32, '\x11'); // random
  body += '\x00';                  // no session id
  // Four bytes, for two suites of two bytes. The second is a CBC suite that TLS 1.1 can use, since
  // GCM suites need 1.2; without it the old hello could fail for lack of a cipher and not for its
  // version.
  u16(body, 4);
  u16(body, 0xc02b);
  u16(body, 0xc009);
  body += '\x01';
  body += '\x00'; // null compression
  u16(body, static_cast<unsigned>(ext.size()));
  body += ext;
  std::string hs;
  hs += '\x01';
  // The handshake length has three bytes. This is the top one, which holds as long as the body
  // stays below 65536 bytes.
  hs += '\x00';
  u16(hs, static_cast<unsigned>(body.size()));
  hs += body;
  std::string rec;
  rec += '\x16';
  u16(rec, 0x0301);
  u16(rec, static_cast<unsigned>(hs.size()));
  return rec + hs;
}

// Answers /status/N with status N and no content. 204 and 304 come with a
// Content-Length the way a handler might set it by habit.
asio::awaitable<Response> statusHandler(const Request& req)
{
  // Takes what follows the last slash: "/status/204" gives 204. A target that does not continue
  // with a number there makes stoul throw.
  auto code = std::stoul(std::string(req.target().substr(req.target().rfind('/') + 1)));
  Response res{static_cast<bh::status>(code), req.version()};
  if (code != 200)
    res.set(bh::field::content_length, "0");
  co_return res;
}

// Fixture that holds the key files and the ways to start and query a TLS server. The directory
// belongs to the whole suite, so a test that needs to change files works on copies under other
// names.
class TlsServer : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("hub-http-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    EXPECT_TRUE(makeSelfSignedCertificate(dir_ / "cert.pem", dir_ / "key.pem"));
    // A valid key that does not belong to the certificate, for the mismatch cases. The junk file
    // below has no PEM data at all.
    runTool({"openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             (dir_ / "other.pem").string()});
    std::ofstream(dir_ / "junk.pem") << "not a certificate\n";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static ServerOptions tlsOptions(std::string cert = "cert.pem", std::string key = "key.pem")
  {
    ServerOptions o;
    o.tls = true;
    o.tlsCert = (dir_ / cert).string();
    o.tlsKey = (dir_ / key).string();
    return o;
  }

  // Path and flags go into a shell command unquoted, so a caller can append options to the path,
  // as in "/healthz -d x". The -k option accepts the self-signed certificate, and standard error
  // is merged in so that -v output can be searched.
  static std::string curl(unsigned short port, std::string_view path, std::string_view flags = {})
  {
    return runTool({"sh", "-c",
                    "curl -sk --max-time 10 " + std::string(flags) +
                        " https://127.0.0.1:" + std::to_string(port) + std::string(path) + " 2>&1"})
        .second;
  }

  static inline fs::path dir_;
};

TEST_F(TlsServer, ServesHttp1OverTlsWithAlpn)
{
  LogCapture log; // the refused old protocol is logged
  Router r = healthRouter();
  r.upgrade("/up", &lateUpgrade);
  TestServer srv(std::move(r), tlsOptions());
  ASSERT_EQ(srv.openError(), "");
  EXPECT_EQ(curl(srv.port(), "/healthz", "--http1.1"), "ok");
  auto verbose = curl(srv.port(), "/healthz", "-v --http1.1");
  EXPECT_NE(verbose.find("ALPN: server accepted http/1.1"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("TLSv1.3"), std::string::npos) << verbose;
  // Too old a protocol is refused with the protocol_version alert. The
  // ClientHello is written by hand: a local TLS client may not offer 1.1 at
  // all, and then its failure would prove nothing about the server.
  {
    TestHttpClient raw(srv.port());
    raw.send(tlsClientHello(0x0302));
    auto [reply, closed] = raw.readToClose();
    // Five bytes of record header and two of alert, which the three checks below index.
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0x15); // alert record
    EXPECT_EQ(static_cast<unsigned char>(reply[5]), 2);    // fatal
    EXPECT_EQ(static_cast<unsigned char>(reply[6]), 70);   // protocol_version
    // The same hello as TLS 1.2 gets a ServerHello: the check above is about the version.
    TestHttpClient ok(srv.port());
    ok.send(tlsClientHello(0x0303));
    char first = 0;
    ASSERT_EQ(::recv(ok.fd(), &first, 1, 0), 1);
    EXPECT_EQ(static_cast<unsigned char>(first), 0x16); // handshake record
  }
  // Upgrade routes get the TLS stream.
  EXPECT_EQ(curl(srv.port(), "/up", "--http1.1 --http0.9"), "taken:2");
}

TEST_F(TlsServer, FileErrorsAreReturnedFromOpen)
{
  struct Case
  {
    std::string cert, key, error;
  };
  // Each row breaks one thing, and the error must name that file or fault, so that certificate and
  // key problems can be told apart.
  const Case cases[] = {
      {"missing.pem", "key.pem", "open " + (dir_ / "missing.pem").string() + ": no such file or directory"},
      {"cert.pem", "missing.pem", "open " + (dir_ / "missing.pem").string() + ": no such file or directory"},
      {"junk.pem", "key.pem", "tls: failed to find any PEM data in certificate input"},
      {"cert.pem", "junk.pem", "tls: failed to find any PEM data in key input"},
      {"cert.pem", "other.pem", "tls: private key does not match public key"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.cert + " " + c.key);
    TestServer srv(healthRouter(), tlsOptions(c.cert, c.key));
    EXPECT_EQ(srv.openError(), c.error);
  }
}

TEST_F(TlsServer, FailedHandshakeIsLoggedAndServingGoesOn)
{
  LogCapture log;
  TestServer srv(healthRouter(), tlsOptions());
  TestHttpClient plain(srv.port());
  // Plain HTTP on a TLS port: the bytes are no ClientHello, so the handshake fails.
  plain.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(plain.readToClose().second);
  EXPECT_EQ(curl(srv.port(), "/healthz"), "ok");
  bool logged = false;
  for (const auto& l : log.lines())
    logged |= l.find("http: TLS handshake error from 127.0.0.1:") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TlsServer, Http2ServesTheSameRoutesAsHttp1)
{
  Router r = healthRouter();
  for (const char* code : {"200", "204", "304"})
    r.handle(std::string("/status/") + code, &statusHandler);
  r.handle("/size", &bodySize, Body::upTo(1024));
  r.handle("/slow", &slowHandler);
  r.upgrade("/up", &refusingUpgrade);
  TestServer srv(std::move(r), tlsOptions());
  ASSERT_EQ(srv.openError(), "");
  // Status, the headers that matter and the body, one line each way.
  const std::string fmtArg = "-o /dev/null -w '%{http_version} %{http_code} %{content_type} %{size_download} "
                             "%{redirect_url}' ";
  // The expected text leaves out the protocol version, which the loop puts in front. Without a
  // redirect the last field is empty, hence the trailing space. The 19 is the length of "404 page
  // not found" with its newline. The --path-as-is option keeps curl from resolving the ".."
  // itself.
  const std::pair<std::string, std::string> cases[] = {
      {"/healthz", "200 text/plain; charset=utf-8 2 "},
      {"/healthz -I", "200 text/plain; charset=utf-8 0 "},
      {"/healthz -d x", "200 text/plain; charset=utf-8 2 "},
      {"/nope", "404 text/plain; charset=utf-8 19 "},
      {"/a/../healthz --path-as-is",
       "301 text/html; charset=utf-8 43 https://127.0.0.1:" + std::to_string(srv.port()) + "/healthz"},
      {"/up", "400 text/plain; charset=utf-8 3 "},
  };
  for (const auto& [args, want] : cases)
  {
    SCOPED_TRACE(args);
    EXPECT_EQ(curl(srv.port(), args, fmtArg + "--http1.1"), "1.1 " + want);
    EXPECT_EQ(curl(srv.port(), args, fmtArg + "--http2"), "2 " + want);
  }
  // Replies without content say so the same way over both protocols.
  for (const auto& [path, status, length] :
       {std::tuple{"/status/204", "204", ""}, std::tuple{"/status/304", "304", ""},
        std::tuple{"/status/200", "200", "0"}})
  {
    SCOPED_TRACE(path);
    auto h1 = curl(srv.port(), path, "--http1.1 -D - -o /dev/null");
    auto h2 =
        runTool({"sh", "-c", "nghttp -v https://127.0.0.1:" + std::to_string(srv.port()) + path + " 2>&1"})
            .second;
    EXPECT_NE(h1.find(std::string("HTTP/1.1 ") + status), std::string::npos) << h1;
    EXPECT_NE(h2.find(std::string(":status: ") + status), std::string::npos) << h2;
    // An empty length stands for a reply that must not carry the header, even though the handler
    // sets one for 204 and 304.
    if (*length)
    {
      EXPECT_NE(h1.find(std::string("Content-Length: ") + length + "\r\n"), std::string::npos) << h1;
      EXPECT_NE(h2.find(std::string("content-length: ") + length + "\n"), std::string::npos) << h2;
    }
    else
    {
      EXPECT_EQ(h1.find("Content-Length"), std::string::npos) << h1;
      EXPECT_EQ(h2.find("content-length"), std::string::npos) << h2;
    }
  }
  // A body that ends with trailers instead of an ending DATA frame.
  auto trailed =
      runTool({"sh", "-c",
               "timeout 10 nghttp -v -d " + (dir_ / "junk.pem").string() +
                   " --trailer='x-check: 1' https://127.0.0.1:" + std::to_string(srv.port()) + "/size 2>&1"})
          .second;
  // nghttp -v also prints what it sends, so this shows that the trailer went out; the status below
  // shows that the server took the request as complete.
  EXPECT_NE(trailed.find("x-check: 1"), std::string::npos) << trailed;
  EXPECT_NE(trailed.find(":status: 200"), std::string::npos) << trailed;
  // Many streams on one connection, one of them reset by its client.
  auto out = runTool({"sh", "-c",
                      "nghttp -n -v -m 40 https://127.0.0.1:" + std::to_string(srv.port()) +
                          "/healthz 2>&1 | grep -c ':status: 200'"})
                 .second;
  // The -m option repeats the request 40 times, and grep counts one status line for each.
  EXPECT_EQ(out, "40\n");
  // A client that gives up resets its stream, which cancels the handler.
  slowHandlerCancelled = false;
  // nghttp gives up after 1 s by its own option; the outer timeout of 5 s is there in case it
  // hangs.
  out = runTool({"sh", "-c",
                 "timeout 5 nghttp -n --timeout=1 https://127.0.0.1:" + std::to_string(srv.port()) +
                     "/slow 2>&1"})
            .second;
  EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
  for (int i = 0; i < 100 && !slowHandlerCancelled; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(slowHandlerCancelled);
  EXPECT_EQ(curl(srv.port(), "/healthz", "--http2"), "ok");
}

using hub::http::detail::FirstBytes;

TEST(FirstBytes, TellStunFromEverythingElse)
{
  // The explicit length is needed because the literal begins with a NUL byte, which would
  // otherwise end the string at once.
  const std::string stun("\x00\x01\x00\x00\x21\x12\xA4\x42", 8);
  // NeedMore is the answer while the bytes could still begin a STUN message, and Other as soon as
  // one byte rules it out. "G" is 0x47, whose top two bits are not zero as STUN requires. Six
  // bytes ending in 21 12 fit the cookie so far; ending in 21 13 they do not.
  const std::pair<std::string, FirstBytes> cases[] = {
      {"", FirstBytes::NeedMore},
      {stun.substr(0, 1), FirstBytes::NeedMore},
      {stun.substr(0, 6), FirstBytes::NeedMore},
      {stun, FirstBytes::Stun},
      {stun + "rest of it", FirstBytes::Stun},
      {"GET / HTTP/1.1\r\n", FirstBytes::Other},
      {"G", FirstBytes::Other}, // decided on the first byte
      {std::string("\x00\x01\x00\x00\x21\x12\xA4", 7), FirstBytes::NeedMore},
      {std::string("\x00\x01\x00\x00\x21\x13", 6), FirstBytes::Other}, // a wrong cookie byte is enough
      {std::string("\x40\x00\x00\x04\x21\x12\xA4\x42", 8), FirstBytes::Other}, // ChannelData, no Allocate yet
  };
  for (const auto& [bytes, want] : cases)
    EXPECT_EQ(detail::classifyFirstBytes(bytes), want) << ::testing::PrintToString(bytes);
}

// A blocking TLS client without ALPN, as TURN clients connect.
class RawTlsClient
{
public:
  // Connects and completes the handshake before it returns, and throws if either fails. No
  // verification is set up, so the self-signed certificate is accepted.
  explicit RawTlsClient(unsigned short port) : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_)
  {
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.handshake(asio::ssl::stream_base::client);
  }
  void send(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }
  /// What arrives until the server closes (or 5 s pass).
  std::string readToClose()
  {
    ::timeval tv{5, 0};
    ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    // Runs until a read reports an error, which includes the server's close, and keeps what came
    // before it.
    while (!ec)
      got.append(buf.data(), stream_.read_some(asio::buffer(buf), ec));
    return got;
  }
  /// The SHA-256 of the certificate the server showed.
  std::string certificate()
  {
    // This call hands out a reference of its own, which X509_free below gives back.
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    X509_free(cert);
    return std::string(reinterpret_cast<char*>(md), n);
  }

private:
  // The order of these members matters: the stream refers to the other two, so it must be built
  // after them and destroyed before them.
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

TEST_F(TlsServer, StunFirstBytesGoToTheHookAndEverythingElseToHttp)
{
  // Shared between the hook and the test thread. These are declared before the server, so they
  // outlive it and the hook's references stay valid while it shuts down.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handed;
  auto opts = tlsOptions();
  opts.turnOverTls = [&](TlsStream stream, std::string early) {
    // Held through the blocking read below, so the waiting test sees either no entry or both. The
    // client sends its bytes without taking this lock.
    std::lock_guard lock(mu);
    handed.push_back(early);
    cv.notify_all();
    // The stream is the client's: what it writes next is still there.
    std::array<char, 3> more{};
    boost::system::error_code ec;
    asio::read(stream, asio::buffer(more), ec);
    handed.push_back(std::string(more.data(), more.size()));
    cv.notify_all();
  };
  TestServer srv(healthRouter(), opts);
  ASSERT_EQ(srv.openError(), "");

  // The header split across two writes: the first four bytes alone cannot tell.
  RawTlsClient turn(srv.port());
  // Eight bytes that identify STUN and twelve more make the 20-byte header. The literal is split
  // because "\x42" followed by "0" would be read as one longer escape.
  const std::string header("\x00\x01\x00\x00\x21\x12\xA4\x42"
                           "0123456789ab",
                           20);
  turn.send(header.substr(0, 4));
  // Lets the server look at the first four bytes on their own, so that it has to wait for more.
  std::this_thread::sleep_for(50ms);
  turn.send(header.substr(4));
  turn.send("xyz");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return handed.size() == 2; }));
    // The hook must get the header whole, including the four bytes read while the server was still
    // deciding.
    EXPECT_EQ(handed[0], header);
    EXPECT_EQ(handed[1], "xyz");
  }
  // HTTP on the same port, both protocols, and a request whose first byte
  // could start STUN but whose cookie does not match.
  EXPECT_EQ(curl(srv.port(), "/healthz", "--http1.1"), "ok");
  EXPECT_EQ(curl(srv.port(), "/healthz", "--http2"), "ok");
  RawTlsClient odd(srv.port());
  // The zero bytes fit the start of STUN until the cookie, which does not match. The bytes already
  // read must then be passed on to HTTP, whose 400 shows that they were.
  odd.send(std::string("\x00\x01\x00\x00\x00\x00\x00\x00\r\n\r\n", 12));
  EXPECT_EQ(odd.readToClose().substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(handed.size(), 2u);
}

// A reload changes the pair for connections that start after it; one that
// does not load changes nothing. Both say so in one line.
TEST_F(TlsServer, ReloadSwapsThePairForNewConnectionsOnly)
{
  ASSERT_TRUE(makeSelfSignedCertificate(dir_ / "cert2.pem", dir_ / "key2.pem"));
  // Overwrites the files at the paths the server was started with, since a reload reads those same
  // paths again.
  auto place = [&](const char* cert, const char* key) {
    fs::copy_file(dir_ / cert, dir_ / "live-cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(dir_ / key, dir_ / "live-key.pem", fs::copy_options::overwrite_existing);
  };
  place("cert.pem", "key.pem");
  TestServer srv(healthRouter(), tlsOptions("live-cert.pem", "live-key.pem"));
  ASSERT_EQ(srv.openError(), "");
  RawTlsClient before(srv.port());
  const std::string first = before.certificate();

  LogCapture log;
  place("cert2.pem", "key2.pem");
  EXPECT_TRUE(srv.server().reloadTls().has_value());
  const std::string second = RawTlsClient(srv.port()).certificate();
  EXPECT_NE(second, first);
  // The connection opened before goes on with its own.
  before.send("GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto reply = before.readToClose();
  // Checks both ends of the raw reply: the status line, and the body right after the blank line.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200") && reply.ends_with("\r\n\r\nok")) << reply;
  EXPECT_EQ(before.certificate(), first);

  struct Case
  {
    const char* key;
    std::string error;
  };
  const Case broken[] = {{"junk.pem", "tls: failed to find any PEM data in key input"},
                         {"other.pem", "tls: private key does not match public key"}};
  for (const auto& c : broken)
  {
    SCOPED_TRACE(c.key);
    // Replaces the key alone. The second certificate stays in place, so the key is the one thing
    // wrong.
    fs::copy_file(dir_ / c.key, dir_ / "live-key.pem", fs::copy_options::overwrite_existing);
    auto st = srv.server().reloadTls();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    // A failed reload leaves the previous pair in use, also for new connections.
    EXPECT_EQ(RawTlsClient(srv.port()).certificate(), second);
  }
  // SIGHUP is the operator's way to the same.
  place("cert.pem", "key.pem");
  ::raise(SIGHUP);
  // The signal is handled on the server's side at some later moment. The fourth log line tells
  // that it is done: one reload, two failures and this one. Connecting earlier could still show
  // the old certificate.
  for (int i = 0; i < 100 && log.lines().size() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(RawTlsClient(srv.port()).certificate(), first);
  const std::string live = (dir_ / "live-cert.pem").string();
  // Compares the whole log in order, so a reload that logs twice or not at all fails here.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "http: TLS certificate reloaded from " + live,
                             "http: TLS reload failed, keeping the certificate in use: " + broken[0].error,
                             "http: TLS reload failed, keeping the certificate in use: " + broken[1].error,
                             "http: TLS certificate reloaded from " + live,
                         }));
}
