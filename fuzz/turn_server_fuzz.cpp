// The relay's protocol core fed what clients and peers send, with no
// socket: one input is a list of records, each delivered from the client
// (over UDP, or over TCP cut into frames as the socket layer cuts a stream)
// or, once an allocation exists, from a peer to its relayed socket. A record
// may ask to be signed, so the fuzzer reaches past authentication: the
// harness swaps in valid credentials, a live nonce and MESSAGE-INTEGRITY.
// Everything the core sends back must itself parse.
//
// Input: [mode] then records [len_hi][len_lo][flags][bytes...]
//   mode bit 0: TCP; flags bit 0: sign the record; bit 1: from a peer;
//   bits 2-7: seconds that pass before it.

#include "turn/core.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace hub::turn;

constexpr const char* fuzzRealm = "quillbrook";
constexpr const char* fuzzUser = "fuzz";

struct FakeSocket final : RelayedSocket
{
  std::uint16_t port_;
  explicit FakeSocket(std::uint16_t p) : port_(p) {}
  std::uint16_t port() const noexcept override { return port_; }
  void sendTo(std::span<const std::uint8_t>, const Endpoint&, bool) noexcept override {}
  void close() noexcept override {}
};

struct FakeIo final : Io
{
  Transport transport = Transport::Udp;
  std::uint16_t nextPort = 50000;

  void toClient(std::span<const std::uint8_t> bytes, const Endpoint&) noexcept override
  {
    if (bytes.empty())
      std::abort();
    if ((bytes[0] & 0xC0) == 0x40)
    {
      if (!stun::parseChannelData(bytes))
        std::abort();
      return;
    }
    if (!stun::Message::parse(bytes) || (transport == Transport::Tcp && bytes.size() % 4 != 0))
      std::abort();
  }
  std::shared_ptr<RelayedSocket> openRelayed(bool even, std::shared_ptr<RelayedSocket>* next) override
  {
    if (even && nextPort % 2 != 0)
      ++nextPort;
    auto s = std::make_shared<FakeSocket>(nextPort++);
    if (next != nullptr)
      *next = std::make_shared<FakeSocket>(nextPort++);
    return s;
  }
  void serve(const std::shared_ptr<RelayedSocket>&, Allocation&) override {}
};

Options fuzzOptions()
{
  Options o;
  o.perUserQuota = 8;
  o.totalQuota = 16;
  return o;
}

Context& context()
{
  static Context* c = new Context(
      {asio::ip::make_address("203.0.113.5"), asio::ip::make_address("0.0.0.0")}, fuzzRealm,
      [](std::string_view user, std::string_view realm, const asio::ip::address&) -> std::optional<Key> {
        if (user != fuzzUser)
          return std::nullopt;
        return longTermKey(user, realm, "pw");
      },
      fuzzOptions());
  return *c;
}

std::vector<std::uint8_t> sign(std::span<const std::uint8_t> rec)
{
  auto m = stun::Message::parse(rec);
  if (!m)
    return {rec.begin(), rec.end()};
  std::vector<std::uint8_t> out(rec.size() + 128);
  stun::Builder b(out, m->type(), m->transactionId());
  for (const auto& a : m->attributes())
  {
    switch (a.type)
    {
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
  b.addText(stun::attr::Username, fuzzUser);
  b.addText(stun::attr::Realm, fuzzRealm);
  b.addText(stun::attr::Nonce, context().nonces.issue());
  b.addIntegrity(longTermKey(fuzzUser, fuzzRealm, "pw"));
  if (!b.ok())
    return {rec.begin(), rec.end()};
  return {b.bytes().begin(), b.bytes().end()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  Context& ctx = context();
  FakeIo io;
  io.transport = (data[0] & 1) != 0 ? Transport::Tcp : Transport::Udp;
  const Endpoint client(asio::ip::make_address("198.51.100.7"), 40000);
  const Endpoint peer(asio::ip::make_address("198.51.100.20"), 5000);
  SteadyTime now = SteadyTime{} + std::chrono::hours(24);
  {
    Core core(ctx, io);
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> peerBuf(stun::maxDataIndicationPrefix + 0x10000 + 4);
    std::size_t pos = 1;
    for (int count = 0; pos + 3 <= size && count < 64; ++count)
    {
      const std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
      const std::uint8_t flags = data[pos + 2];
      pos += 3;
      const std::size_t take = std::min(len, size - pos);
      std::span<const std::uint8_t> rec(data + pos, take);
      pos += take;
      now += std::chrono::seconds(flags >> 2);
      core.tick(now);
      if ((flags & 2) != 0)
      {
        if (Allocation* a = core.find(client))
        {
          std::copy(rec.begin(), rec.end(), peerBuf.begin() + stun::maxDataIndicationPrefix);
          core.fromPeer(*a, peer, peerBuf.data() + stun::maxDataIndicationPrefix, rec.size(), now);
        }
        continue;
      }
      const auto bytes = (flags & 1) != 0 ? sign(rec) : std::vector<std::uint8_t>(rec.begin(), rec.end());
      if (io.transport == Transport::Udp)
      {
        core.handle(bytes, client, Transport::Udp, now);
        continue;
      }
      // The socket layer's framing: whole frames only; a stream that cannot
      // be TURN ends the connection.
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      std::size_t at = 0;
      for (;;)
      {
        const auto frame = stun::streamFrameSize({stream.data() + at, stream.size() - at});
        if (!frame)
        {
          core.closeAll();
          return 0;
        }
        if (*frame == 0 || *frame > stream.size() - at)
          break;
        core.handle({stream.data() + at, *frame}, client, Transport::Tcp, now);
        at += *frame;
      }
      stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // Every allocation ended with its core: nothing may stay counted.
  if (ctx.quota.used() != 0 || ctx.reservations.size() != 0)
    std::abort();
  return 0;
}
