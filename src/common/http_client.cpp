/*
 * Sends one HTTP request over a fresh connection and returns the whole reply or an error value.
 * send() parses the URL, then runs exchange(), against a timer if a limit is set; exchange()
 * resolves, connects, does the TLS handshake for https and hands the stream to talk(), which
 * writes and reads for both stream kinds. The waits return error codes in tuples, which
 * stepError() turns into text, and send() puts the method and URL in front. Requests share only
 * the client's options and TLS context.
 */
#include "common/http_client.hpp"

#include "common/quote.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cctype>
#include <charconv>
#include <variant>

namespace hub::common {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Replies with many or long headers (cloud APIs send plenty) still fit;
// anything beyond this is not a server we want to talk to.
constexpr std::uint32_t headerLimit = 64 * 1024;

bool isIpLiteral(const std::string& host)
{
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Bytes that may not appear raw in a request target are sent percent-encoded,
// so a configured path piece cannot break the request line.
Result<std::string> cleanTarget(std::string_view raw)
{
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
  {
    auto u = static_cast<unsigned char>(c);
    // Control characters are refused, not encoded: a CR or LF here would otherwise end the request
    // line early.
    if (u < 0x20 || u == 0x7f)
      return Error("invalid control character in URL");
    // '%' is not in this list, so a target that is already encoded passes unchanged instead of
    // being encoded twice. Byte 0xC3 becomes "%C3": the high four bits pick 'C', the low four '3'.
    if (u >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
    {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xf];
      continue;
    }
    out += c;
  }
  // The tag names the value side, because a std::string can also construct an Error.
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Names the step that failed, except for the body limit and cancellation, which get a fixed text
// whichever step they struck.
Error stepError(std::string_view step, const error_code& ec)
{
  if (ec == bhttp::error::body_limit)
    return Error("reply body too large");
  if (ec == asio::error::operation_aborted)
    return Error("request cancelled");
  return Error::wrap(step, ec);
}

std::string hostHeader(const Url& url)
{
  // Url keeps IPv6 hosts without brackets, so they are put back here: "::1" with port 8080 gives
  // "[::1]:8080". The port is left out when it is the scheme's default; comparing text works
  // because parseUrl has normalised the digits.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool defaultPort = url.port == (url.tls ? "443" : "80");
  return defaultPort ? host : host + ":" + url.port;
}

template <class Stream>
asio::awaitable<Result<HttpClientReply>> talk(Stream& stream, bhttp::request<bhttp::string_body> req,
                                              std::size_t bodyLimit)
{
  auto [wec, written] = co_await bhttp::async_write(stream, req, useTuple);
  (void)written;
  if (wec)
    co_return stepError("write", wec);

  // Bytes read past the reply are dropped with this buffer, which does no harm as the connection
  // is not used again.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(headerLimit);
  parser.body_limit(bodyLimit);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, useTuple);
  (void)read;
  if (rec)
    co_return stepError("read", rec);

  auto res = parser.release();
  HttpClientReply reply;
  reply.status = res.result_int();
  // For an empty phrase Beast hands back its own text for the status, and
  // "<unknown-status>" for one it does not know (529 and the like); the
  // caller's fallback needs that one empty.
  if (auto reason = res.reason(); reason != "<unknown-status>")
    reply.reason = std::string(reason);
  for (const auto& field : res)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(res.body());
  co_return reply;
}

// One whole request on one fresh connection. Every wait takes the calling
// coroutine's cancellation slot, which is how both the caller and the time
// limit end it.
asio::awaitable<Result<HttpClientReply>> exchange(Url url, HttpClientRequest request, std::size_t bodyLimit,
                                                  std::shared_ptr<ssl::context> tls)
{
  auto ex = co_await asio::this_coro::executor;

  bhttp::request<bhttp::string_body> req;
  auto method = bhttp::string_to_verb(request.method);
  // A method Beast has no verb for is sent exactly as the caller spelled it.
  if (method == bhttp::verb::unknown)
    req.method_string(request.method);
  else
    req.method(method);
  req.target(url.target);
  req.version(11);
  req.set(bhttp::field::host, hostHeader(url));
  // set() replaces a field of the same name, so a caller's Host wins over the one above, and of
  // two equal names the last stays.
  for (auto& [name, value] : request.headers)
    req.set(name, value);
  req.body() = std::move(request.body);
  // Comes after the caller's headers so that the computed Content-Length replaces theirs. An empty
  // POST or PUT still announces a length of 0; an empty GET skips this.
  if (!req.body().empty() || method == bhttp::verb::post || method == bhttp::verb::put)
    req.prepare_payload();

  tcp::resolver resolver(ex);
  auto [resolveEc, endpoints] = co_await resolver.async_resolve(url.host, url.port, useTuple);
  if (resolveEc)
    co_return stepError("resolve " + url.host, resolveEc);

  beast::tcp_stream tcpStream(ex);
  // Tries the resolved endpoints in turn until one accepts. No expiry is set on the stream itself;
  // the timer in send() bounds this wait like the others.
  auto [connectEc, endpoint] = co_await tcpStream.async_connect(endpoints, useTuple);
  (void)endpoint;
  if (connectEc)
    co_return stepError("connect", connectEc);

  if (!url.tls)
  {
    auto reply = co_await talk(tcpStream, std::move(req), bodyLimit);
    error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
  }

  ssl::stream<beast::tcp_stream> tlsStream(std::move(tcpStream), *tls);
  // The server name extension carries DNS names only, so it is skipped for an IP literal.
  if (!isIpLiteral(url.host) && !SSL_set_tlsext_host_name(tlsStream.native_handle(), url.host.c_str()))
    co_return Error("tls: cannot set server name");
  // Mode and callback must be set before the handshake. The callback checks the certificate
  // against the host, and verify_peer makes a failed check end the handshake, even if a context
  // passed in the options does not ask for it.
  tlsStream.set_verify_mode(ssl::verify_peer);
  tlsStream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [handshakeEc] = co_await tlsStream.async_handshake(ssl::stream_base::client, useTuple);
  if (handshakeEc)
    co_return stepError("tls handshake", handshakeEc);

  // No TLS close_notify on the way out: the reply is complete by its own
  // framing, and waiting for the peer's answer would only add a way to hang.
  co_return co_await talk(tlsStream, std::move(req), bodyLimit);
}

// Returns a clear code when the time ran out and a set one when the wait was cancelled; send()
// relies on the difference.
asio::awaitable<error_code> sleepFor(std::chrono::milliseconds d)
{
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(useTuple);
  co_return ec;
}

} // namespace

Result<Url> parseUrl(std::string_view raw)
{
  Url url;
  auto sep = raw.find("://");
  if (sep == std::string_view::npos)
    return Error(fmt::format("bad URL {}: no scheme", quote(raw)));
  std::string scheme(raw.substr(0, sep));
  for (auto& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https")
    url.tls = true;
  else if (scheme != "http")
    return Error(fmt::format("bad URL {}: unsupported scheme", quote(raw)));

  auto rest = raw.substr(sep + 3);
  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos)
    rest = rest.substr(0, fragment);
  auto authorityEnd = rest.find_first_of("/?");
  auto authority = rest.substr(0, authorityEnd);
  auto target = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos)
    return Error(fmt::format("bad URL {}: user information not supported", quote(raw)));

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('['))
  {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Error(fmt::format("bad URL {}: unclosed IPv6 address", quote(raw)));
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest, ":8080", yields the port.
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty())
    {
      if (after[0] != ':')
        return Error(fmt::format("bad URL {}: bad port", quote(raw)));
      port = after.substr(1);
    }
  }
  else if (auto colon = authority.rfind(':'); colon != std::string_view::npos)
  {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return Error(fmt::format("bad URL {}: no host", quote(raw)));
  // The host goes into the Host header, where a space or a control character would break the line.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == 0x7f)
      return Error(fmt::format("bad URL {}: bad host", quote(raw)));
  if (port.empty())
    url.port = url.tls ? "443" : "80";
  else
  {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: "80x" stops short of the end and "+80" does not parse.
    // Writing the number back turns "0080" into "80", the form hostHeader() compares.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return Error(fmt::format("bad URL {}: bad port", quote(raw)));
    url.port = std::to_string(value);
  }
  url.host = std::string(host);

  if (target.empty())
    url.target = "/";
  else if (target.starts_with('?'))
    url.target = "/" + std::string(target);
  else
    url.target = std::string(target);
  auto clean = cleanTarget(url.target);
  if (!clean)
    return Error::wrap(fmt::format("bad URL {}", quote(raw)), clean.error());
  url.target = std::move(*clean);
  return url;
}

std::shared_ptr<ssl::context> systemTlsContext()
{
  // A function-local static is initialised once even when several threads arrive together; later
  // calls hand out the same context.
  static const std::shared_ptr<ssl::context> context = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    // Without a CA store every https request fails verification, which is
    // the safe outcome; there is nothing better to do here.
    ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }();
  return context;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options))
{
  // Filled in at construction, so exchange() can dereference the pointer without a check.
  if (!options_.tls)
    options_.tls = systemTlsContext();
}

asio::awaitable<Result<HttpClientReply>> HttpClient::send(HttpClientRequest request) const
{
  using namespace asio::experimental::awaitable_operators;

  auto url = parseUrl(request.url);
  // Returned without the method and URL in front, as parseUrl's messages already quote the URL.
  if (!url)
    co_return url.error();
  // Taken before the request is moved into exchange(), and declared outside the try because the
  // handler needs it too.
  std::string what = request.method + " " + request.url;

  // The boundary for Asio's exceptions: a cancellation that lands between
  // two waits is thrown by the next co_await rather than returned.
  try
  {
    // This value survives when the timer's wait ends by cancellation and not by running out.
    Result<HttpClientReply> result = Error("request cancelled");
    if (options_.timeLimit.count() <= 0)
    {
      result = co_await exchange(std::move(*url), std::move(request), options_.bodyLimit, options_.tls);
    }
    else
    {
      // Both sides report failures as values, so a failed exchange also counts as finished and
      // wins the race. The loser is cancelled, which ends its pending wait.
      auto outcome =
          co_await (exchange(std::move(*url), std::move(request), options_.bodyLimit, options_.tls) ||
                    sleepFor(options_.timeLimit));
      if (outcome.index() == 0)
        result = std::move(std::get<0>(outcome));
      else if (!std::get<1>(outcome))
        result = Error("time limit exceeded");
    }
    if (!result)
      co_return Error::wrap(what, result.error());
    co_return result;
  }
  catch (const boost::system::system_error& e)
  {
    // An aborted operation caught here gets the same "request cancelled" text as one returned by a
    // wait.
    co_return Error::wrap(what, stepError("request", e.code()));
  }
}

} // namespace hub::common
