#include "http/server.hpp"

#include "common/http_reply.hpp"
#include "common/logger.hpp"
#include "http/path.hpp"
#include "http/sniff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hub::http {

namespace {

namespace bh = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using common::Error;
using namespace std::chrono_literals;

constexpr auto useAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 1u << 20;
// How long a closing connection waits for the peer, so the last reply is not
// lost to a reset caused by unread input.
constexpr auto kLingerTime = 500ms;

// System messages the way the hub's other errors read: lower case, as in
// "bind: address already in use".
std::string errorText(const boost::system::error_code& ec)
{
  std::string m = ec.message();
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_netdb_category() ||
      ec.category() == boost::system::generic_category()) {
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
      m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string errnoText(int err)
{
  return errorText(boost::system::error_code(err, boost::system::system_category()));
}

std::string endpointText(const tcp::endpoint& ep)
{
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6())
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

struct HostPort
{
  std::string host;
  std::string port;
};

common::Result<HostPort> splitHostPort(std::string_view addr)
{
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", addr, why));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos)
      return fail("missing ']' in address");
    if (end + 1 != colon)
      return fail(end + 1 == addr.size() ? "missing port in address" : "too many colons in address");
    hp.host = std::string(addr.substr(1, end - 1));
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos)
      return fail("too many colons in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

common::Result<unsigned short> parsePort(const std::string& port)
{
  if (port.empty())
    return static_cast<unsigned short>(0);
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(port) > 65535)
      return Error(fmt::format("address {}: invalid port", port));
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent* se = ::getservbyname(port.c_str(), "tcp");
  if (se == nullptr)
    return Error(fmt::format("lookup tcp/{}: unknown port", port));
  return static_cast<unsigned short>(ntohs(static_cast<std::uint16_t>(se->s_port)));
}

common::Result<std::string> readWholeFile(const std::string& path)
{
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error(fmt::format("open {}: {}", path, errnoText(errno)));
  std::string data;
  char buf[16384];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, errnoText(err)));
    }
    if (n == 0)
      break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return common::Result<std::string>(boost::system::in_place_value, std::move(data));
}

std::string opensslReason()
{
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0)
    return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "unknown error";
}

// ALPN protocols in preference order, in wire form (length-prefixed).
constexpr unsigned char kAlpnHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*)
{
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnHttp1, sizeof kAlpnHttp1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// An encrypted key would otherwise make OpenSSL ask for a passphrase on the terminal.
int noPassword(char*, int, int, void*)
{
  return 0;
}

common::Result<std::unique_ptr<ssl::context>> loadTls(const std::string& certFile, const std::string& keyFile)
{
  auto cert = readWholeFile(certFile);
  if (!cert)
    return cert.error();
  auto key = readWholeFile(keyFile);
  if (!key)
    return key.error();

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);

  boost::system::error_code ec;
  if (cert->find("-----BEGIN") == std::string::npos)
    return Error("tls: failed to find any PEM data in certificate input");
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec)
    return Error("tls: failed to parse certificate: " + ec.message());
  if (key->find("-----BEGIN") == std::string::npos)
    return Error("tls: failed to find any PEM data in key input");
  // Parsed apart from installing it, so a key that does not fit the
  // certificate is told from one that cannot be read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
    bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr, &EVP_PKEY_free);
  if (!pkey)
    return Error("tls: failed to parse private key: " + opensslReason());
  if (SSL_CTX_use_PrivateKey(ctx->native_handle(), pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), &selectAlpn, nullptr);
  return ctx;
}

bool temporaryAcceptError(const boost::system::error_code& ec)
{
  if (ec.category() != boost::system::system_category())
    return false;
  switch (ec.value()) {
  case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
  case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
  case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EAGAIN:
    return true;
  default:
    return false;
  }
}

// A reply of the server's own, outside any handler.
Response serverReply(unsigned version, bh::status s, std::string_view body)
{
  Response res{s, version};
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
  res.keep_alive(false);
  return res;
}

// Finishes a handler's response the way every reply of the server looks.
void finishResponse(Response& res, const Request& req, bool keepAlive)
{
  res.version(req.version());
  auto s = res.result_int();
  bool bodyAllowed = !(s < 200 || s == 204 || s == 304);
  if (bodyAllowed && !res.body().empty() && res.find(bh::field::content_type) == res.end())
    res.set(bh::field::content_type, detectContentType(res.body()));
  if (!res.has_content_length() && !res.chunked())
    res.prepare_payload();
  if (req.method() == bh::verb::head || !bodyAllowed)
    res.body().clear();
  res.keep_alive(keepAlive && res.keep_alive());
}

bool quietReadError(const boost::system::error_code& ec)
{
  return ec == bh::error::end_of_stream || ec == bh::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == ssl::error::stream_truncated || ec.category() != bh::make_error_code(bh::error::end_of_stream).category();
}

// Completes when the peer has closed its side (or the socket failed) while a
// handler runs, so the handler's work can be cancelled. Bytes of a pipelined
// request mean the peer is still there: then it only waits to be cancelled.
// The socket outlives this coroutine: the connection awaits it.
asio::awaitable<void> peerGone(tcp::socket* sock)
{
  auto [ec] = co_await sock->async_wait(tcp::socket::wait_read, useAwait);
  if (ec)
    co_return;
  char c = 0;
  auto n = ::recv(sock->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    co_return;
  asio::steady_timer forever(sock->get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(useAwait);
}

void logException(std::string_view what, std::exception_ptr ep)
{
  if (!ep)
    return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    common::logf("{}: {}", what, e.what());
  } catch (...) {
    common::logf("{}: unknown exception", what);
  }
}

} // namespace

struct Server::State
{
  State(asio::io_context& c, ServerOptions o, std::shared_ptr<const Router> r)
    : ioc(c), options(std::move(o)), router(std::move(r)), acceptor(asio::make_strand(c))
  {
  }

  asio::io_context& ioc;
  ServerOptions options;
  std::shared_ptr<const Router> router;
  tcp::acceptor acceptor;
  std::unique_ptr<ssl::context> tls; // set by open() when options.tls
  std::string local;                  // the bound address, for messages
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The answers the server gives before any handler: a bad target, the
// redirect to the clean path, no route. nullopt: `route` is to be run.
std::optional<Response> routeRequest(const Router& router, bh::verb method, std::string_view rawTarget,
                                     unsigned version, Router::Match& route)
{
  std::optional<Target> target = parseTarget(rawTarget);
  if (rawTarget == "*") {
    Response res{bh::status::bad_request, version};
    res.keep_alive(false);
    return res;
  }
  if (!target)
    return serverReply(version, bh::status::bad_request, "400 Bad Request");
  if (auto clean = cleanRequestPath(target->path); clean != target->path) {
    Response res{bh::status::moved_permanently, version};
    std::string location = escapePath(clean);
    if (!target->rawQuery.empty())
      location += "?" + target->rawQuery;
    res.set(bh::field::location, location);
    if (method == bh::verb::get || method == bh::verb::head) {
      res.set(bh::field::content_type, "text/html; charset=utf-8");
      if (method == bh::verb::get)
        res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return res;
  }
  route = router.find(target->path);
  if (!route.handler && !route.upgrade) {
    Response res{bh::status::not_found, version};
    common::plainError(res, bh::status::not_found, "404 page not found");
    return res;
  }
  return std::nullopt;
}

template <class Stream>
asio::awaitable<void> closeConnection(Stream* stream)
{
  auto& tcpStream = beast::get_lowest_layer(*stream);
  tcpStream.expires_after(kLingerTime);
  if constexpr (kIsTls<Stream>) {
    co_await stream->async_shutdown(useAwait);
  } else {
    boost::system::error_code ec;
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await tcpStream.async_read_some(asio::buffer(scratch), useAwait);
      if (rec)
        break;
    }
  }
  tcpStream.close();
}

template <class Stream>
asio::awaitable<void> runConnection(StatePtr st, tcp::socket socket, std::string peer)
{
  Connection conn = [&]() -> Connection {
    if constexpr (kIsTls<Stream>)
      return Connection{std::in_place_type<TlsStream>, std::move(socket), *st->tls};
    else
      return Connection{std::in_place_type<PlainStream>, std::move(socket)};
  }();
  auto& stream = std::get<Stream>(conn);
  auto& tcpStream = beast::get_lowest_layer(stream);
  const auto& opts = st->options;

  // The first request's header, TLS handshake included, must arrive within
  // headerTimeout of the accept.
  tcpStream.expires_after(opts.headerTimeout);
  if constexpr (kIsTls<Stream>) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, useAwait);
    if (ec) {
      common::logf("http: TLS handshake error from {}: {}", peer, ec == beast::error::timeout ? "i/o timeout" : errorText(ec));
      co_return;
    }
  }

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        tcpStream.expires_after(opts.idleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), useAwait);
        if (ec)
          co_return;
        buffer.commit(n);
      }
      tcpStream.expires_after(opts.headerTimeout);
    }

    bh::request_parser<bh::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's limit is applied once the route is known.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await bh::async_read_header(stream, buffer, parser, useAwait);
    if (hec) {
      if (hec == bh::error::header_limit) {
        auto res = serverReply(11, bh::status::request_header_fields_too_large,
                               "431 Request Header Fields Too Large");
        res.prepare_payload();
        tcpStream.expires_never();
        co_await bh::async_write(stream, res, useAwait);
        co_await closeConnection(&stream);
      } else if (!quietReadError(hec)) {
        auto res = serverReply(11, bh::status::bad_request, "400 Bad Request");
        res.prepare_payload();
        tcpStream.expires_never();
        co_await bh::async_write(stream, res, useAwait);
        co_await closeConnection(&stream);
      }
      co_return;
    }
    tcpStream.expires_never();

    const auto& hdr = parser.get();
    Router::Match route;
    std::optional<Response> reply;
    if (hdr.version() >= 11 && hdr.find(bh::field::host) == hdr.end())
      reply = serverReply(hdr.version(), bh::status::bad_request, "400 Bad Request: missing required Host header");
    else
      reply = routeRequest(*st->router, hdr.method(), hdr.target(), hdr.version(), route);

    // The body is read whole before anything answers, so a keep-alive
    // connection is positioned at the next request either way.
    if (!parser.is_done()) {
      if (route.bodyLimit)
        parser.body_limit(*route.bodyLimit);
      auto declared = parser.content_length();
      if (route.bodyLimit && declared && *declared > *route.bodyLimit) {
        Response res{bh::status::payload_too_large, hdr.version()};
        common::plainError(res, bh::status::payload_too_large, "http: request body too large");
        res.keep_alive(false);
        co_await bh::async_write(stream, res, useAwait);
        co_await closeConnection(&stream);
        co_return;
      }
      if (auto expect = hdr[bh::field::expect]; beast::iequals(expect, "100-continue") && hdr.version() >= 11) {
        bh::response<bh::empty_body> cont{bh::status::continue_, 11};
        auto [cec, cn] = co_await bh::async_write(stream, cont, useAwait);
        if (cec)
          co_return;
      }
      auto [bec, bn] = co_await bh::async_read(stream, buffer, parser, useAwait);
      if (bec) {
        if (bec == bh::error::body_limit) {
          Response res{bh::status::payload_too_large, hdr.version()};
          common::plainError(res, bh::status::payload_too_large, "http: request body too large");
          res.keep_alive(false);
          co_await bh::async_write(stream, res, useAwait);
          co_await closeConnection(&stream);
        } else if (!quietReadError(bec)) {
          auto res = serverReply(11, bh::status::bad_request, "400 Bad Request");
          res.prepare_payload();
          co_await bh::async_write(stream, res, useAwait);
          co_await closeConnection(&stream);
        }
        co_return;
      }
    }

    Request req = parser.release();
    bool keepAlive = req.keep_alive();
    if (!reply && route.upgrade) {
      try {
        reply = co_await (*route.upgrade)(req, conn);
      } catch (...) {
        logException(fmt::format("http: panic serving {}", peer), std::current_exception());
        co_return;
      }
      if (!reply)
        co_return; // the route took the connection and is done with it
    } else if (!reply) {
      // Not awaitable_operators' ||: it waits for the first *success*, so a
      // handler that throws would sit until the client leaves.
      auto ex = co_await asio::this_coro::executor;
      auto [order, handlerError, handlerReply, watchError] =
        co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, (*route.handler)(req), asio::deferred),
          asio::co_spawn(ex, peerGone(&tcpStream.socket()), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] != 0)
        co_return; // the client left; the handler was cancelled
      if (handlerError) {
        logException(fmt::format("http: panic serving {}", peer), handlerError);
        co_return;
      }
      reply = std::move(handlerReply);
    }

    finishResponse(*reply, req, keepAlive);
    keepAlive = reply->keep_alive();
    auto [wec, wn] = co_await bh::async_write(stream, *reply, useAwait);
    if (wec)
      co_return;
    if (!keepAlive) {
      co_await closeConnection(&stream);
      co_return;
    }
  }
}

asio::awaitable<Error> acceptLoop(StatePtr st)
{
  auto backoff = 0ms;
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(st->ioc), useAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return Error(fmt::format("accept tcp {}: use of closed network connection", st->local));
      if (!temporaryAcceptError(ec))
        co_return Error(fmt::format("accept tcp {}: {}", st->local, errorText(ec)));
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      common::logf("http: Accept error: {}; retrying in {}ms", errorText(ec), backoff.count());
      asio::steady_timer t(st->acceptor.get_executor(), backoff);
      co_await t.async_wait(useAwait);
      continue;
    }
    backoff = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = ignored ? std::string("unknown") : endpointText(remote);
    auto ex = socket.get_executor();
    auto done = [p = peer](std::exception_ptr ep) { logException("http: connection " + p, ep); };
    if (st->tls)
      asio::co_spawn(ex, runConnection<TlsStream>(st, std::move(socket), std::move(peer)), done);
    else
      asio::co_spawn(ex, runConnection<PlainStream>(st, std::move(socket), std::move(peer)), done);
  }
}

} // namespace

Server::Server(asio::io_context& ioc, ServerOptions options, std::shared_ptr<const Router> router)
  : state_(std::make_shared<State>(ioc, std::move(options), std::move(router)))
{
}

Server::~Server() = default;

common::Status Server::open()
{
  auto& st = *state_;
  std::string addr = st.options.addr;
  if (addr.empty())
    addr = st.options.tls ? ":443" : ":80";
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Error(fmt::format("listen tcp {}: {}: {}", addr, op, errorText(ec)));
  };

  auto hp = splitHostPort(addr);
  if (!hp)
    return Error(fmt::format("listen tcp {}: {}", addr, hp.error().text()));
  auto port = parsePort(hp->port);
  if (!port)
    return Error(fmt::format("listen tcp {}: {}", addr, port.error().text()));

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    // Every interface: one dual-stack socket when the host has IPv6, else IPv4 only.
    candidates.emplace_back(tcp::v6(), *port);
    candidates.emplace_back(tcp::v4(), *port);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, *port);
    } else {
      tcp::resolver resolver(st.ioc);
      auto results = resolver.resolve(hp->host, std::to_string(*port), ec);
      if (ec)
        return Error(fmt::format("listen tcp {}: lookup {}: {}", addr, hp->host, errorText(ec)));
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
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    st.acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (i + 1 < candidates.size())
        continue; // no IPv6 here: fall back to IPv4
      return fail("socket", ec);
    }
    break;
  }
  const auto protocol = st.acceptor.local_endpoint(ec).protocol();
  tcp::endpoint bindTo = candidates.front();
  for (const auto& c : candidates)
    if (c.protocol() == protocol) {
      bindTo = c;
      break;
    }
  if (hp->host.empty() && bindTo.address().is_v6())
    st.acceptor.set_option(asio::ip::v6_only(false), ec);
  st.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st.acceptor.bind(bindTo, ec);
  if (ec) {
    st.acceptor.close();
    return fail("bind", ec);
  }
  st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    st.acceptor.close();
    return fail("listen", ec);
  }
  st.local = endpointText(st.acceptor.local_endpoint(ec));

  if (st.options.tls) {
    auto ctx = loadTls(st.options.tlsCert, st.options.tlsKey);
    if (!ctx) {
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
  return state_->acceptor.local_endpoint(ec);
}

void Server::start(std::function<void(common::Error)> done)
{
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_),
                 [done = std::move(done)](std::exception_ptr ep, Error e) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& ex) {
                       e = Error(std::string("http: serve: ") + ex.what());
                     } catch (...) {
                       e = Error("http: serve: unknown exception");
                     }
                   }
                   done(e);
                 });
}

void Server::close()
{
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
}

common::Status serve(const ServerOptions& options, std::shared_ptr<const Router> router)
{
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  Server server(ioc, options, std::move(router));
  if (auto opened = server.open(); !opened)
    return opened;

  std::optional<Error> failure;
  server.start([&](Error e) {
    failure = std::move(e);
    ioc.stop();
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&ioc] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          common::logf("http: {}", e.what());
        }
      }
    });
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      common::logf("http: {}", e.what());
    }
  }
  for (auto& t : pool)
    t.join();
  if (failure)
    return *failure;
  return Error("http: server stopped");
}

} // namespace hub::http
