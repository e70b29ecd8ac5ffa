// Client bytes fed to a server-side HTTP/2 session after the connection
// preface, as the TLS reader would feed them: no frame sequence may crash
// it, leak, or make it hold a request body beyond its route's limit. Handlers
// run on the same io_context between reads, so early answers, resets and
// flow-control updates interleave with the input.
#include "http/connection.hpp"
#include "http/health.hpp"
#include "http/http2_session.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace hub::http;

boost::asio::awaitable<Response> echoSize(const Request& req)
{
  if (req.body().size() > 1024)
    std::abort(); // more than the route takes reached its handler
  Response res{beast::http::status::ok, req.version()};
  res.body() = std::to_string(req.body().size());
  co_return res;
}

std::shared_ptr<const Router> makeRouter()
{
  auto r = std::make_shared<Router>();
  r->handle("/healthz", healthHandler());
  r->handle("/body", &echoSize, Body::upTo(1024));
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > 65536)
    return 0;
  static const auto router = makeRouter();
  boost::asio::io_context ioc;
  auto st = std::make_shared<Server::State>(ioc, ServerOptions{}, router);
  auto session = std::make_shared<detail::Http2Session>(st, ioc.get_executor());

  static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string out;
  bool alive = session->receive(reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size());
  // In slices, so frames split across reads are exercised too.
  std::size_t at = 0;
  while (alive && at < size)
  {
    std::size_t n = std::min<std::size_t>(size - at, 1 + data[at] % 512);
    alive = session->receive(data + at, n);
    at += n;
    ioc.poll();
    out.clear();
    alive = session->produce(out) && alive;
  }
  ioc.poll();
  session->stop();
  ioc.poll();
  return 0;
}
