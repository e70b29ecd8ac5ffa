/*
 * Binds one listening socket, accepts clients up to a cap and runs each connection as a coroutine
 * on its own strand, as HTTP/1.1, HTTP/2 or a TLS stream handed to the TURN callback. open() must
 * succeed before start(), which fixes the cap and spawns the accept loop; close() ends that loop.
 * The coroutines and handlers share ownership of State, so it can outlive the Server. Place
 * objects raise and lower its active count, and a reload swaps its TLS context under tlsMu.
 */
#include "http/server.hpp"

#include "common/logger.hpp"
#include "http/connection.hpp"
#include "http/counters.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <netdb.h>
#include <sys/resource.h>

namespace hub::http {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using common::Error;
using namespace detail;
using namespace std::chrono_literals;

struct HostPort
{
  std::string host;
  std::string port;
};

// Splits at the last colon, so an IPv6 literal needs brackets: "[::1]:80" gives host "::1" and
// port "80", while "::1:80" is refused for too many colons. Either part may come back empty, as in
// ":80" or "host:".
common::Result<HostPort> splitHostPort(std::string_view addr)
{
  auto fail = [&](std::string_view why) { return Error::wrap(fmt::format("address {}", addr), why); };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr.front() == '[')
  {
    auto end = addr.find(']');
    if (end == std::string_view::npos)
      return fail("missing ']' in address");
    // The closing bracket must sit directly before the last colon. In "[::1]" the last colon is
    // inside the brackets and end + 1 equals the size, so the port is reported missing.
    if (end + 1 != colon)
      return fail(end + 1 == addr.size() ? "missing port in address" : "too many colons in address");
    hp.host = std::string(addr.substr(1, end - 1));
  }
  else
  {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos)
      return fail("too many colons in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

// An empty port becomes 0, which lets the system pick one at bind. Digits are range-checked, and
// anything else is looked up as a TCP service name.
common::Result<unsigned short> parsePort(const std::string& port)
{
  if (port.empty())
    return static_cast<unsigned short>(0);
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
  {
    // The length test comes first so that std::stoul never gets a number too big for it and cannot
    // throw. It also refuses padded forms such as "000080".
    if (port.size() > 5 || std::stoul(port) > 65535)
      return Error(fmt::format("address {}: invalid port", port));
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent* se = ::getservbyname(port.c_str(), "tcp");
  if (se == nullptr)
    return Error(fmt::format("lookup tcp/{}: unknown port", port));
  // s_port is held in network byte order.
  return static_cast<unsigned short>(ntohs(static_cast<std::uint16_t>(se->s_port)));
}

// Separates failures that concern one client or a passing shortage from those that end accepting:
// for these acceptLoop retries, for others it returns.
bool temporaryAcceptError(const boost::system::error_code& ec)
{
  // The cases below are errno numbers, so an equal number from another category must not match.
  if (ec.category() != boost::system::system_category())
    return false;
  switch (ec.value())
  {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
  case EINTR:
  case EPROTO:
  case EPERM:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH:
  case EAGAIN:
    return true;
  default:
    return false;
  }
}

// Copies the pointer under the lock, so a reload can replace st.tls without freeing the context
// while the caller holds its copy.
std::shared_ptr<ssl::context> currentTls(Server::State& st)
{
  std::lock_guard lock(st.tlsMu);
  return st.tls;
}

// Reads until the first bytes tell TURN from HTTP, under the deadline the
// accept set, so a client that sends nothing ends as it would have anyway.
// nullopt: the client left or the deadline passed.
asio::awaitable<std::optional<FirstBytes>> sniff(TlsStream& stream, std::string& early)
{
  for (;;)
  {
    // Bytes already held are tested before each read. They stay in early because they cannot be
    // read from the stream a second time.
    const auto kind = classifyFirstBytes(early);
    if (kind != FirstBytes::NeedMore)
      co_return kind;
    const std::size_t had = early.size();
    // Grows the buffer, reads into the new tail, then trims to what arrived: with 3 bytes held and
    // 10 read, the size goes 3, 4099, 13.
    early.resize(had + 4096);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(early.data() + had, 4096), useAwait);
    early.resize(had + n);
    if (ec)
      co_return std::nullopt;
  }
}

// The place an accepted connection takes under the cap, given back when the
// last holder lets go: the connection's own task, or the WebSocket task it
// became, which outlives it.
struct Place
{
  // Counts the connection on construction, before its coroutine runs, so the accept loop sees it
  // at its next cap test.
  explicit Place(StatePtr s) : st(std::move(s)) { st->active.fetch_add(1); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { st->connectionEnded(); }

  StatePtr st;
  // Stays empty when the connection ends before its protocol is settled, or goes to TURN.
  std::optional<OpenConnection> counted;
};

// One accepted connection: the TLS handshake and ALPN choose the session,
// and without ALPN h2 the first bytes tell TURN over TLS from HTTP/1.1.
// The first request's header, TLS handshake included, must arrive within
// headerTimeout of the accept.
template <class Stream>
asio::awaitable<void> runConnection(StatePtr st, tcp::socket socket, std::string peer,
                                    std::shared_ptr<Place> place)
{
  // Constructs the stream in place. The references below point into conn, so it has to live as
  // long as this coroutine uses them.
  Connection conn = [&]() -> Connection {
    if constexpr (isTls<Stream>)
      return Connection{std::in_place_type<TlsStream>, std::move(socket), *currentTls(*st)};
    else
      return Connection{std::in_place_type<PlainStream>, std::move(socket)};
  }();
  auto& stream = std::get<Stream>(conn);
  auto& tcpStream = beast::get_lowest_layer(stream);
  // Set once and not renewed between steps, so the handshake and sniff() draw on the same span.
  tcpStream.expires_after(st->options.headerTimeout);
  std::string early;
  if constexpr (isTls<Stream>)
  {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, useAwait);
    if (ec)
    {
      counters().tlsHandshakeFailures.add();
      common::logf("http: TLS handshake error from {}: {}", peer,
                   ec == beast::error::timeout ? "i/o timeout" : common::errorText(ec));
      co_return;
    }
    if (negotiatedH2(stream.native_handle()))
    {
      // Without this the accept deadline would still apply to the session's later reads and
      // writes.
      tcpStream.expires_never();
      if (st->options.counted)
        place->counted.emplace(Protocol::H2);
      auto session = std::make_shared<Http2Session>(st, co_await asio::this_coro::executor);
      // The session borrows the stream, so its run is awaited here while conn is still alive.
      co_await session->run(&stream);
      co_return;
    }
    // Without a TURN callback nothing is sniffed and early stays empty.
    if (st->options.turnOverTls)
    {
      auto kind = co_await sniff(stream, early);
      if (!kind)
        co_return;
      if (*kind == FirstBytes::Stun)
      {
        tcpStream.expires_never();
        // The stream moves out together with the bytes already taken from it. The callback gets no
        // Place, so the connection stops counting toward the cap when this coroutine ends.
        st->options.turnOverTls(std::move(stream), std::move(early));
        co_return;
      }
    }
  }
  // Must be done before place is moved into the session below.
  if (st->options.counted)
    place->counted.emplace(Protocol::Http1);
  Http1Session<Stream> session(st, conn, std::move(peer), early, std::move(place));
  co_await session.run();
}

// Runs until the acceptor is closed or fails for good, and returns the error that ended it; there
// is no successful return.
asio::awaitable<Error> acceptLoop(StatePtr st)
{
  auto backoff = 0ms;
  for (;;)
  {
    // At the cap the next client waits in the kernel's backlog, so the
    // descriptors kept in reserve stay free for the relay and upstream calls.
    while (st->active.load() >= st->cap)
    {
      st->atCap = true;
      st->capWait.expires_after(1s); // also covers a wake-up that came too early
      // The wait's result is ignored: whether it expired or was cancelled, the loop tests the
      // count again.
      co_await st->capWait.async_wait(useAwait);
    }
    st->atCap = false;
    // A fresh strand per socket keeps one connection's handlers from running at the same time when
    // several threads run the io_context.
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(st->ioc), useAwait);
    if (ec)
    {
      // A pending accept that close() cancels gives operation_aborted; one begun after it gives
      // bad_descriptor. The message uses the saved st->local because a closed acceptor cannot
      // report its address.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return Error(fmt::format("accept tcp {}: use of closed network connection", st->local));
      if (!temporaryAcceptError(ec))
        co_return Error::wrap(fmt::format("accept tcp {}", st->local), ec);
      // Out of descriptors or memory: wait for some to come back, longer
      // each time, and say so once for the whole back-off rather than at
      // every retry.
      if (backoff == 0ms)
        common::logf("http: accept error: {}; backing off", common::errorText(ec));
      // Doubles from 5 ms and stops at 1 s: 5, 10, 20, and so on to 640, then 1000. A successful
      // accept resets it to 0, which also re-arms the log line above.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      asio::steady_timer t(st->acceptor.get_executor(), backoff);
      co_await t.async_wait(useAwait);
      continue;
    }
    backoff = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // This can fail when the client has already gone; the connection still runs, with "unknown" as
    // its peer name.
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = ignored ? std::string("unknown") : endpointText(remote);
    // The executor, and the copy of peer in done, are taken first because socket and peer are
    // moved into the coroutine below.
    auto ex = socket.get_executor();
    auto place = std::make_shared<Place>(st);
    auto done = [p = peer](std::exception_ptr ep) { logException("http: connection " + p, ep); };
    if (st->options.tls)
      asio::co_spawn(ex, runConnection<TlsStream>(st, std::move(socket), std::move(peer), std::move(place)),
                     done);
    else
      asio::co_spawn(ex, runConnection<PlainStream>(st, std::move(socket), std::move(peer), std::move(place)),
                     done);
  }
}

// A new pair replaces the one in use only when it loads whole; a
// connection holds the context it started with for its life.
common::Status reloadPair(Server::State& st)
{
  // Loading happens outside the lock, so new connections wait on tlsMu only for the pointer swap.
  auto ctx = loadTls(st.options.tlsCert, st.options.tlsKey);
  if (!ctx)
  {
    common::logf("http: TLS reload failed, keeping the certificate in use: {}", ctx.error().text());
    return ctx.error();
  }
  {
    std::lock_guard lock(st.tlsMu);
    st.tls = std::move(*ctx);
  }
  common::logf("http: TLS certificate reloaded from {}", st.options.tlsCert);
  return {};
}

// SIGHUP reloads the TLS pair, for as long as the server accepts.
void awaitHangup(const StatePtr& st)
{
  // One wait delivers one signal, so the handler arms the next after each reload, even a failed
  // one. An error, such as the cancel in close(), ends the chain and drops its hold on st.
  st->hangup->async_wait([st](const boost::system::error_code& ec, int) {
    if (ec)
      return;
    (void)reloadPair(*st);
    awaitHangup(st);
  });
}

} // namespace

Server::Server(asio::io_context& ioc, ServerOptions options, std::shared_ptr<const Router> router)
    : state_(std::make_shared<State>(ioc, std::move(options), std::move(router)))
{}

Server::~Server() = default;

namespace {

// The listening socket of open(): resolve, bind, listen.
common::Status bindListener(Server::State& st)
{
  std::string addr = st.options.addr;
  if (addr.empty())
    addr = st.options.tls ? ":443" : ":80";
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Error::wrap(fmt::format("listen tcp {}: {}", addr, op), ec);
  };

  auto hp = splitHostPort(addr);
  if (!hp)
    return Error::wrap(fmt::format("listen tcp {}", addr), hp.error());
  auto port = parsePort(hp->port);
  if (!port)
    return Error::wrap(fmt::format("listen tcp {}", addr), port.error());

  // In order of preference. A later entry is tried only when a socket of the earlier one's
  // protocol cannot be opened, not when bind fails.
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty())
  {
    // Every interface: one dual-stack socket when the host has IPv6, else IPv4 only.
    candidates.emplace_back(tcp::v6(), *port);
    candidates.emplace_back(tcp::v4(), *port);
  }
  else
  {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec)
    {
      candidates.emplace_back(ip, *port);
    }
    else
    {
      tcp::resolver resolver(st.ioc);
      // This lookup is synchronous and blocks the thread that called open().
      auto results = resolver.resolve(hp->host, std::to_string(*port), ec);
      if (ec)
        return Error::wrap(fmt::format("listen tcp {}: lookup {}", addr, hp->host), ec);
      // IPv4 first, as a name like "localhost" is usually meant.
      for (const auto& r : results)
        if (r.endpoint().address().is_v4())
          candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6())
          candidates.push_back(r.endpoint());
      if (candidates.empty())
        return Error(fmt::format("listen tcp {}: lookup {}: no such host", addr, hp->host));
      candidates.resize(1);
    }
  }

  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i)
  {
    const auto& ep = candidates[i];
    st.acceptor.open(ep.protocol(), ec);
    if (ec)
    {
      if (i + 1 < candidates.size())
        continue; // no IPv6 here: fall back to IPv4
      return fail("socket", ec);
    }
    break;
  }
  // The loop above does not keep its index, so the open socket's own protocol finds the candidate
  // to bind. After a fallback to IPv4 that is the second entry, not front().
  const auto protocol = st.acceptor.local_endpoint(ec).protocol();
  tcp::endpoint bindTo = candidates.front();
  for (const auto& c : candidates)
    if (c.protocol() == protocol)
    {
      bindTo = c;
      break;
    }
  // Has to precede bind, after which this option can no longer be changed. Turned off, it lets the
  // IPv6 socket take IPv4 clients too.
  if (hp->host.empty() && bindTo.address().is_v6())
    st.acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  st.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st.acceptor.bind(bindTo, ec);
  if (ec)
  {
    st.acceptor.close();
    return fail("bind", ec);
  }
  st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
  {
    st.acceptor.close();
    return fail("listen", ec);
  }
  // Read back from the socket rather than from bindTo, since bind replaces port 0 with a real one.
  st.local = endpointText(st.acceptor.local_endpoint(ec));
  return {};
}

} // namespace

common::Status Server::open()
{
  auto& st = *state_;
  auto listening = bindListener(st);
  if (st.options.bound)
    st.options.bound(listening ? localEndpoint().port() : 0);
  if (!listening)
    return listening;

  if (st.options.tls)
  {
    auto ctx = loadTls(st.options.tlsCert, st.options.tlsKey);
    if (!ctx)
    {
      // Gives the port back, so a failed open() leaves no listening socket behind.
      st.acceptor.close();
      return ctx.error();
    }
    st.tls = std::move(*ctx);
  }
  return {};
}

asio::ip::tcp::endpoint Server::localEndpoint() const
{
  boost::system::error_code ec;
  // The error is dropped: without an open socket the result is a default endpoint with port 0.
  return state_->acceptor.local_endpoint(ec);
}

std::size_t connectionCap(const ServerOptions& options)
{
  if (options.maxConnections != 0)
    return options.maxConnections;
  rlimit rl{};
  // With no readable or finite limit, the cap is 1,048,576.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return 1u << 20;
  auto limit = static_cast<std::size_t>(rl.rlim_cur);
  // A limit of 1024 reserves 256 and gives a cap of 768. A limit of 40 reserves 32, which leaves
  // no more than 8, so half the limit, 20, is used instead.
  auto reserve = std::clamp<std::size_t>(limit / 4, 32, 1024);
  return limit > reserve + 8 ? limit - reserve : std::max<std::size_t>(1, limit / 2);
}

void Server::start(std::function<void(common::Error)> done)
{
  // Computed once, before acceptLoop is spawned, because the loop compares the active count
  // against it.
  state_->cap = connectionCap(state_->options);
  if (state_->options.tls)
  {
    state_->hangup.emplace(state_->acceptor.get_executor(), SIGHUP);
    awaitHangup(state_);
  }
  // An exception that escapes the loop is turned into an Error, so done is called the same way for
  // a throw and for a normal return.
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_),
                 [done = std::move(done)](std::exception_ptr ep, Error e) {
                   if (ep)
                   {
                     try
                     {
                       std::rethrow_exception(ep);
                     }
                     catch (const std::exception& ex)
                     {
                       e = Error(std::string("http: serve: ") + ex.what());
                     }
                     catch (...)
                     {
                       e = Error("http: serve: unknown exception");
                     }
                   }
                   done(e);
                 });
}

void Server::close()
{
  // Posted, so close() can return before the socket is closed. The handler holds its own StatePtr
  // in case the Server is destroyed first.
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    if (st->hangup)
      st->hangup->cancel(ec);
  });
}

common::Status Server::reloadTls()
{
  return reloadPair(*state_);
}

} // namespace hub::http
