// Request headers as clients send them to /ws: the opening-handshake checks
// must never crash, must agree with a plain model of the rules (the first
// failing rule decides the status), and every request they accept must be
// accepted by Beast's websocket handshake once restated, or the client would
// get a refusal the hub never meant.
#include "app/ws_route.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;

void check(bool ok)
{
  if (!ok)
    std::abort();
}

std::string lower(std::string_view s)
{
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Every field line joined and split on commas, each token trimmed.
bool modelHasToken(const hub::http::Request& req, bh::field f, std::string_view want)
{
  std::string all;
  for (auto [it, end] = req.equal_range(f); it != end; ++it)
    all += std::string(it->value()) + ",";
  std::size_t pos = 0;
  while (pos < all.size())
  {
    auto comma = all.find(',', pos);
    std::string token = all.substr(pos, comma - pos);
    auto first = token.find_first_not_of(" \t");
    auto last = token.find_last_not_of(" \t");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    if (lower(token) == lower(want))
      return true;
    pos = comma + 1;
  }
  return false;
}

// Sixteen bytes in padded standard Base64, line breaks ignored; decoded by
// Beast's own decoder rather than by looking at the characters.
bool modelKeyOk(std::string_view key)
{
  std::string compact;
  for (char c : key)
    if (c != '\r' && c != '\n')
      compact += c;
  if (compact.size() != 24 || compact.substr(22) != "==")
    return false;
  unsigned char out[32];
  auto [written, read] = beast::detail::base64::decode(out, compact.data(), 22);
  return read == 22 && written == 16;
}

unsigned model(const hub::http::Request& req)
{
  if (!modelHasToken(req, bh::field::connection, "Upgrade") ||
      !modelHasToken(req, bh::field::upgrade, "WebSocket"))
    return 400;
  if (req.method_string() != "GET")
    return 405;
  if (!modelHasToken(req, bh::field::sec_websocket_version, "13"))
    return 400;
  if (!modelKeyOk(req[bh::field::sec_websocket_key]))
    return 400;
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > 8192)
    return 0;
  // The header as the server reads it, before any body.
  bh::request_parser<bh::empty_body> parser;
  parser.header_limit(8192);
  beast::error_code ec;
  parser.put(asio::buffer(data, size), ec);
  if (ec && ec != bh::error::need_more)
    return 0;
  if (!parser.is_header_done())
    return 0;
  hub::http::Request req{parser.get().base()};

  auto fault = hub::app::checkHandshake(req);
  const unsigned got = fault ? static_cast<unsigned>(fault->status) : 0;
  check(got == model(req));
  if (fault)
  {
    check(!fault->reason.empty());
    return 0;
  }

  hub::app::restateHandshake(req);
  asio::io_context ioc;
  beast::test::stream peer(ioc);
  beast::websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(peer);
  ws.accept(req, ec);
  check(!ec);
  return 0;
}
