// The relay's handling of what clients send: one input is a list of records
// delivered over UDP (one datagram each) or over one TCP connection (all
// records as one stream, cut into chunks of sizes the input picks). A record
// may ask to be signed, so the fuzzer reaches past authentication: the
// harness swaps in valid credentials, a live nonce and MESSAGE-INTEGRITY.
// After each input a Binding over a fresh socket must still be answered.
//
// Input: [mode] then records [len_hi][len_lo][flags][bytes...]
//   mode bit 0: TCP; flags bit 0: sign the record.

#include "ice/relay/server.hpp"
#include "ice/relay/stun.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace hub::ice::relay;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
constexpr const char* kRealm = "quillbrook";
constexpr const char* kUser = "fuzz";

Key userKey() { return longTermKey(kUser, kRealm, "pw"); }

struct Harness
{
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  asio::io_context io; // the clients'
  std::string nonce;

  Harness()
  {
    tcp::acceptor acc(*ioc, tcp::v4());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind({kLoopback, 0});
    acc.listen();
    port = acc.local_endpoint().port();
    udp::socket u(*ioc, udp::v4());
    u.bind({kLoopback, port});
    Options opt;
    opt.perUserQuota = 8;
    opt.totalQuota = 16;
    auto r = Server::Create(
      ioc, std::move(u), std::move(acc), {kLoopback, kLoopback}, kRealm,
      [](std::string_view user, std::string_view realm, const asio::ip::address&) -> std::optional<Key> {
        if (user != kUser)
          return std::nullopt;
        return longTermKey(user, realm, "pw");
      },
      opt);
    if (!r.has_value())
      std::abort();
    server = std::move(r.value());
  }

  static bool readable(int fd, int ms)
  {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  // A Binding on a fresh socket; also refreshes the nonce from a 401.
  void checkAlive()
  {
    udp::socket s(io, udp::endpoint(kLoopback, 0));
    const udp::endpoint to(kLoopback, port);
    for (const auto method : {stun::Method::Binding, stun::Method::Allocate}) {
      std::array<std::uint8_t, 64> buf;
      stun::Builder b(buf, stun::messageType(method, stun::Class::Request), stun::TransactionId{7});
      s.send_to(asio::buffer(b.bytes().data(), b.bytes().size()), to);
      if (!readable(s.native_handle(), 5000))
        std::abort(); // the relay stopped answering
      std::array<std::uint8_t, 1500> in;
      const auto n = s.receive(asio::buffer(in));
      auto m = stun::Message::parse({in.data(), n});
      if (!m)
        std::abort();
      if (method == stun::Method::Allocate)
        nonce = std::string(m->text(stun::attr::Nonce).value_or(""));
    }
  }

  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> rec)
  {
    auto m = stun::Message::parse(rec);
    if (!m)
      return {rec.begin(), rec.end()};
    std::vector<std::uint8_t> out(rec.size() + 128);
    stun::Builder b(out, m->type(), m->transactionId());
    for (const auto& a : m->attributes()) {
      switch (a.type) {
      case stun::attr::Username:
      case stun::attr::Realm:
      case stun::attr::Nonce:
      case stun::attr::MessageIntegrity:
      case stun::attr::Fingerprint:
        break;
      default:
        b.add(a.type, m->value(a));
      }
    }
    b.addText(stun::attr::Username, kUser);
    b.addText(stun::attr::Realm, kRealm);
    b.addText(stun::attr::Nonce, nonce);
    b.addIntegrity(userKey());
    if (!b.ok())
      return {rec.begin(), rec.end()};
    return {b.bytes().begin(), b.bytes().end()};
  }
};

Harness& harness()
{
  static Harness* h = new Harness; // lives for the process; never torn down mid-run
  return *h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  Harness& h = harness();
  if (h.nonce.empty())
    h.checkAlive();
  if (size == 0)
    return 0;
  const bool overTcp = (data[0] & 1) != 0;
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t pos = 1;
  while (pos + 3 <= size && records.size() < 64) {
    const std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
    const bool sign = (data[pos + 2] & 1) != 0;
    pos += 3;
    const std::size_t take = std::min(len, size - pos);
    std::span<const std::uint8_t> rec(data + pos, take);
    pos += take;
    records.push_back(sign ? h.sign(rec) : std::vector<std::uint8_t>(rec.begin(), rec.end()));
  }

  boost::system::error_code ec;
  if (!overTcp) {
    udp::socket s(h.io, udp::endpoint(kLoopback, 0));
    for (const auto& r : records)
      s.send_to(asio::buffer(r), udp::endpoint(kLoopback, h.port), 0, ec);
    // Drain what came back so the socket's buffer never matters.
    std::array<std::uint8_t, 2048> in;
    while (Harness::readable(s.native_handle(), records.empty() ? 0 : 20))
      s.receive(asio::buffer(in), 0, ec);
  }
  else {
    tcp::socket s(h.io);
    s.connect({kLoopback, h.port}, ec);
    if (ec)
      std::abort();
    std::vector<std::uint8_t> stream;
    for (const auto& r : records)
      stream.insert(stream.end(), r.begin(), r.end());
    // Cut points come from the stream's own bytes, so each input meets
    // different split points deterministically.
    std::size_t at = 0;
    std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u;
    while (at < stream.size() && !ec) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t chunk = std::min<std::size_t>(1 + (seed >> 16) % 97, stream.size() - at);
      asio::write(s, asio::buffer(stream.data() + at, chunk), ec);
      at += chunk;
    }
    std::array<std::uint8_t, 2048> in;
    while (!ec && Harness::readable(s.native_handle(), 20))
      if (s.read_some(asio::buffer(in), ec) == 0)
        break;
  }
  h.checkAlive();
  return 0;
}
