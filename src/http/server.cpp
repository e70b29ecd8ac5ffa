#include "http/server.hpp"

#include "common/http_reply.hpp"
#include "common/logger.hpp"
#include "http/path.hpp"
#include "http/sniff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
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

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <map>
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
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*)
{
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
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

// ---- HTTP/2 -------------------------------------------------------------
//
// nghttp2 does no I/O: the reader feeds it what arrives, the writer sends
// what it produces, and each request stream runs its handler as a coroutine
// of its own on the connection's strand.

struct H2Stream
{
  std::int32_t id = 0;
  Request req;
  std::size_t headerBytes = 0;
  Response res;
  std::size_t sent = 0;
  bool running = false;
  asio::cancellation_signal cancel;
};

struct H2Conn : std::enable_shared_from_this<H2Conn>
{
  explicit H2Conn(StatePtr s, asio::any_io_executor ex) : st(std::move(s)), wake(ex) {}
  ~H2Conn()
  {
    if (session != nullptr)
      nghttp2_session_del(session);
  }

  // Wakes the writer; sticky, so a wake while it is busy writing is not lost.
  void signal()
  {
    pending = true;
    wake.cancel();
  }

  StatePtr st;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  asio::steady_timer wake;
  bool pending = false;
  bool done = false;
};

H2Conn* h2conn(void* ud) { return static_cast<H2Conn*>(ud); }

std::shared_ptr<H2Stream> h2stream(H2Conn* c, std::int32_t id)
{
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

ssize_t h2ReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* ud)
{
  auto s = h2stream(h2conn(ud), id);
  if (!s) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const auto& body = s->res.body();
  std::size_t n = std::min(length, body.size() - s->sent);
  std::memcpy(buf, body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == body.size())
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void h2Submit(H2Conn* c, H2Stream& s)
{
  if (c->done || c->session == nullptr)
    return;
  auto& res = s.res;
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nva;
  std::string status = std::to_string(res.result_int());
  auto nv = [](const std::string& n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, status));
  names.reserve(static_cast<std::size_t>(std::distance(res.begin(), res.end())));
  for (const auto& f : res) {
    // Connection-specific fields have no place in HTTP/2.
    switch (f.name()) {
    case bh::field::connection: case bh::field::keep_alive: case bh::field::transfer_encoding:
    case bh::field::upgrade: case bh::field::proxy_connection:
      continue;
    default:
      break;
    }
    std::string n(f.name_string());
    for (auto& ch : n)
      if (ch >= 'A' && ch <= 'Z')
        ch = static_cast<char>(ch - 'A' + 'a');
    names.push_back(std::move(n));
  }
  std::size_t i = 0;
  for (const auto& f : res) {
    switch (f.name()) {
    case bh::field::connection: case bh::field::keep_alive: case bh::field::transfer_encoding:
    case bh::field::upgrade: case bh::field::proxy_connection:
      continue;
    default:
      break;
    }
    nva.push_back(nv(names[i++], f.value()));
  }
  nghttp2_data_provider prd{};
  prd.read_callback = &h2ReadBody;
  bool withBody = !res.body().empty();
  nghttp2_submit_response(c->session, s.id, nva.data(), nva.size(), withBody ? &prd : nullptr);
  c->signal();
}

// `c` is kept alive by `keep`; the handler runs with the stream's own cancellation.
asio::awaitable<void> h2RunStream(std::shared_ptr<H2Conn> keep, std::shared_ptr<H2Stream> s)
{
  H2Conn* c = keep.get();
  const Request& req = s->req;
  Router::Match route;
  auto reply = routeRequest(*c->st->router, req.method(), req.target(), 20, route);
  try {
    if (!reply && route.upgrade) {
      Connection none; // nothing to take over: the route answers with its refusal
      reply = co_await (*route.upgrade)(req, none);
    } else if (!reply) {
      reply = co_await (*route.handler)(req);
    }
  } catch (...) {
    logException("http: panic serving stream", std::current_exception());
    reply.reset();
  }
  if (!reply) {
    s->running = false;
    if (!c->done && c->session != nullptr) {
      nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      c->signal();
    }
    co_return;
  }
  Request forFinish;
  forFinish.method(req.method());
  forFinish.version(11);
  finishResponse(*reply, forFinish, true);
  s->res = std::move(*reply);
  s->running = false;
  h2Submit(c, *s);
}

int h2OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud)
{
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto s = std::make_shared<H2Stream>();
  s->id = frame->hd.stream_id;
  s->req.version(20);
  h2conn(ud)->streams[s->id] = s;
  (void)session;
  return 0;
}

int h2OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
               const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud)
{
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto s = h2stream(h2conn(ud), frame->hd.stream_id);
  if (!s)
    return 0;
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kHeaderLimit)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  try {
    if (n == ":method")
      s->req.method_string(v);
    else if (n == ":path")
      s->req.target(v);
    else if (n == ":authority")
      s->req.set(bh::field::host, v);
    else if (!n.empty() && n.front() != ':')
      s->req.insert(n, v);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int h2OnData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
             void* ud)
{
  auto s = h2stream(h2conn(ud), id);
  if (!s)
    return 0;
  if (s->req.body().size() + len > kDefaultBodyLimit) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  s->req.body().append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int h2OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud)
{
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto* c = h2conn(ud);
  auto s = h2stream(c, frame->hd.stream_id);
  if (!s || s->running)
    return 0;
  s->running = true;
  auto keep = c->shared_from_this();
  asio::co_spawn(c->wake.get_executor(), h2RunStream(keep, s),
                 // The handler holds the stream: its signal must outlive the
                 // whole spawned operation, completion included.
                 asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr ep) {
                   logException("http: panic serving stream", ep);
                 }));
  return 0;
}

int h2OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud)
{
  auto* c = h2conn(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end())
    return 0;
  auto s = it->second;
  c->streams.erase(it);
  if (s->running)
    s->cancel.emit(asio::cancellation_type::terminal); // the client reset it
  return 0;
}

asio::awaitable<void> h2Reader(std::shared_ptr<H2Conn> c, TlsStream* stream)
{
  auto& tcpStream = beast::get_lowest_layer(*stream);
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    if (c->streams.empty())
      tcpStream.expires_after(c->st->options.idleTimeout);
    else
      tcpStream.expires_never();
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), useAwait);
    if (ec)
      break;
    if (nghttp2_session_mem_recv(c->session, buf.data(), n) < 0)
      break;
    c->signal();
  }
  c->done = true;
  c->signal();
}

asio::awaitable<void> h2Writer(std::shared_ptr<H2Conn> c, TlsStream* stream)
{
  std::string out;
  while (!c->done) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0)
        co_return;
      if (n == 0)
        break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 65536)
        break;
    }
    if (!out.empty()) {
      auto [ec, wn] = co_await asio::async_write(*stream, asio::buffer(out), useAwait);
      if (ec)
        co_return;
      out.clear();
      continue;
    }
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session))
      co_return;
    if (c->pending) {
      c->pending = false;
      continue;
    }
    c->wake.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake.async_wait(useAwait);
    c->pending = false;
  }
}

// Serves one HTTP/2 connection; `stream` belongs to the caller, which awaits this.
asio::awaitable<void> serveHttp2(StatePtr st, TlsStream* stream)
{
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<H2Conn>(st, ex);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &h2OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &h2OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &h2OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &h2OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &h2OnClose);
  nghttp2_session_server_new(&c->session, cbs, c.get());
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));

  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, h2Reader(c, stream), asio::deferred),
                                                   asio::co_spawn(ex, h2Writer(c, stream), asio::deferred))
    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  c->done = true;
  for (auto& [id, s] : c->streams)
    if (s->running)
      s->cancel.emit(asio::cancellation_type::terminal);
  c->streams.clear();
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
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
    if (protoLen == 2 && std::memcmp(proto, "h2", 2) == 0) {
      tcpStream.expires_never();
      co_await serveHttp2(st, &stream);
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
