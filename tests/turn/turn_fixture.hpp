#pragma once
// An in-process relay on loopback and small blocking clients that speak to it
// over UDP or TCP. Every receive waits at most a bounded time.

#include "turn/server.hpp"
#include "turn/stun.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace turntest {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hub::turn::Key;
using Bytes = std::vector<std::uint8_t>;
namespace stun = hub::turn::stun;

inline constexpr const char* testRealm = "quillbrook";
inline constexpr const char* testPassword = "pw";
inline constexpr std::chrono::milliseconds replyWait{2000};

inline bool readable(int fd, std::chrono::milliseconds wait)
{
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

/// Accepts any username but "nobody", all with password "pw".
inline std::optional<Key> testAuth(std::string_view user, std::string_view realm, const asio::ip::address&)
{
  if (user == "nobody")
    return std::nullopt;
  return hub::turn::longTermKey(user, realm, testPassword);
}

struct Relay
{
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::unique_ptr<hub::turn::Server> server;
  std::uint16_t port = 0;

  explicit Relay(hub::turn::Options options = {},
                 asio::ip::address relayAddr = asio::ip::make_address("127.0.0.1"))
  {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // The TCP port is picked first, then UDP takes the same number; retry on
    // the rare collision with someone else's UDP socket.
    for (int attempt = 0; attempt < 20 && !server; ++attempt)
    {
      tcp::acceptor acc(*ioc);
      acc.open(tcp::v4());
      acc.set_option(tcp::acceptor::reuse_address(true));
      acc.bind({loopback, 0});
      acc.listen();
      const auto p = acc.local_endpoint().port();
      udp::socket u(*ioc);
      u.open(udp::v4());
      boost::system::error_code ec;
      u.bind({loopback, p}, ec);
      if (ec)
        continue;
      auto r = hub::turn::NewServer(ioc, std::move(u), std::move(acc), {relayAddr, loopback}, testRealm,
                                    testAuth, options);
      if (!r.has_value())
      {
        ADD_FAILURE() << r.error().text();
        return;
      }
      server = std::move(r.value());
      port = p;
    }
  }
};

inline stun::TransactionId randomTid()
{
  static std::mt19937 rng(std::random_device{}());
  stun::TransactionId t;
  for (auto& b : t)
    b = static_cast<std::uint8_t>(rng());
  return t;
}

using Attrs = std::function<void(stun::Builder&)>;

/// Picks the TLS constructor of TurnClient.
struct OverTls
{};

/// One client 5-tuple, over UDP, a TCP connection or TLS over TCP.
class TurnClient
{
public:
  /// Over TLS without ALPN, as TURN clients connect; the certificate is not checked.
  TurnClient(std::uint16_t port, OverTls, std::string user = "user1", std::string pass = testPassword)
      : udp_(io_), tcp_(io_), tcpMode_(true), user_(std::move(user)), pass_(std::move(pass))
  {
    tcp_.connect({asio::ip::make_address("127.0.0.1"), port});
    tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(tcp_, *tlsContext_);
    tls_->handshake(asio::ssl::stream_base::client);
  }

  TurnClient(std::uint16_t port, bool overTcp, std::string user = "user1", std::string pass = testPassword)
      : udp_(io_), tcp_(io_), tcpMode_(overTcp), user_(std::move(user)), pass_(std::move(pass))
  {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    if (tcpMode_)
    {
      tcp_.connect({loopback, port});
    }
    else
    {
      udp_.open(udp::v4());
      udp_.bind({loopback, 0});
      udp_.connect({loopback, port});
    }
  }

  bool tcp() const { return tcpMode_; }
  udp::endpoint local() const
  {
    if (tcpMode_)
    {
      auto e = tcp_.local_endpoint();
      return {e.address(), e.port()};
    }
    return udp_.local_endpoint();
  }

  void sendRaw(std::span<const std::uint8_t> bytes)
  {
    if (tls_)
      asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()));
    else if (tcpMode_)
      asio::write(tcp_, asio::buffer(bytes.data(), bytes.size()));
    else
      udp_.send(asio::buffer(bytes.data(), bytes.size()));
  }

  /// Next message or ChannelData frame, or nullopt after `wait`.
  std::optional<Bytes> recv(std::chrono::milliseconds wait = replyWait)
  {
    const int fd = tcpMode_ ? tcp_.native_handle() : udp_.native_handle();
    if (!tcpMode_)
    {
      if (!readable(fd, wait))
        return std::nullopt;
      Bytes b(70000);
      b.resize(udp_.receive(asio::buffer(b)));
      return b;
    }
    // Frames over TCP: read the 4-byte head, then the rest.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (pending_.size() < 4 || pending_.size() < *stun::streamFrameSize(pending_))
    {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !(buffered() || readable(fd, left)))
        return std::nullopt;
      std::array<std::uint8_t, 4096> chunk;
      boost::system::error_code ec;
      const std::size_t n = readSome(asio::buffer(chunk), ec);
      if (ec)
        return std::nullopt;
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      if (!stun::streamFrameSize(pending_))
        return std::nullopt;
    }
    const std::size_t size = *stun::streamFrameSize(pending_);
    Bytes frame(pending_.begin(), pending_.begin() + static_cast<long>(size));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
    return frame;
  }

  /// TCP only: true when the relay ended the connection within `wait`;
  /// whatever it sent meanwhile is dropped.
  bool closedWithin(std::chrono::milliseconds wait)
  {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;)
    {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !(buffered() || readable(tcp_.native_handle(), left)))
        return false;
      std::array<std::uint8_t, 4096> chunk;
      boost::system::error_code ec;
      readSome(asio::buffer(chunk), ec);
      if (ec)
        return true;
    }
  }

  Bytes build(stun::Method method, stun::Class cls, const Attrs& attrs, bool withCredentials,
              stun::TransactionId tid = randomTid())
  {
    std::array<std::uint8_t, 2048> buf;
    stun::Builder b(buf, stun::messageType(method, cls), tid);
    if (attrs)
      attrs(b);
    if (withCredentials)
    {
      b.addText(stun::attr::Username, user_);
      b.addText(stun::attr::Realm, realm_.empty() ? testRealm : realm_);
      b.addText(stun::attr::Nonce, nonce_);
      b.addIntegrity(key());
    }
    EXPECT_TRUE(b.ok());
    return {b.bytes().begin(), b.bytes().end()};
  }

  /// Sends a request and waits for the response with its transaction id;
  /// empty when none came.
  Bytes transact(const Bytes& request)
  {
    sendRaw(request);
    const auto deadline = std::chrono::steady_clock::now() + replyWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
      auto got = recv(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!got)
        break;
      auto m = stun::Message::parse(*got);
      if (m && m->transactionId() == *reinterpret_cast<const stun::TransactionId*>(request.data() + 8))
        return *got;
    }
    return {};
  }

  Bytes request(stun::Method method, const Attrs& attrs = {}, bool withCredentials = true)
  {
    return transact(build(method, stun::Class::Request, attrs, withCredentials));
  }

  /// The unauthenticated first try, keeping the realm and nonce it earns.
  void challenge()
  {
    const Bytes r = request(stun::Method::Allocate, udpTransport, false);
    auto m = stun::Message::parse(r);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->errorCode(), 401);
    realm_ = std::string(m->text(stun::attr::Realm).value_or(""));
    nonce_ = std::string(m->text(stun::attr::Nonce).value_or(""));
  }

  /// challenge() then an Allocate; returns the relayed address.
  udp::endpoint allocate()
  {
    challenge();
    const Bytes r = request(stun::Method::Allocate, udpTransport);
    auto m = stun::Message::parse(r);
    EXPECT_TRUE(m && m->cls() == stun::Class::Success) << (m ? m->errorCode().value_or(0) : -1);
    if (!m)
      return {};
    return m->xorAddress(stun::attr::XorRelayedAddress).value_or(udp::endpoint{});
  }

  static void udpTransport(stun::Builder& b) { b.addU32(stun::attr::RequestedTransport, 17u << 24); }

  Key key() const { return hub::turn::longTermKey(user_, realm_.empty() ? testRealm : realm_, pass_); }
  std::string& nonce() { return nonce_; }
  std::string& user() { return user_; }
  std::string& pass() { return pass_; }

  void sendChannelData(std::uint16_t channel, const Bytes& payload)
  {
    Bytes f = {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
               static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    if (tcpMode_)
      while (f.size() % 4 != 0)
        f.push_back(0);
    sendRaw(f);
  }

private:
  // Decrypted bytes TLS holds that the socket's readiness does not show.
  bool buffered() const { return tls_ && SSL_pending(tls_->native_handle()) > 0; }
  std::size_t readSome(asio::mutable_buffer b, boost::system::error_code& ec)
  {
    return tls_ ? tls_->read_some(b, ec) : tcp_.read_some(b, ec);
  }

  asio::io_context io_;
  udp::socket udp_;
  tcp::socket tcp_;
  std::unique_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  bool tcpMode_;
  std::string user_;
  std::string pass_;
  std::string realm_;
  std::string nonce_;
  Bytes pending_;
};

/// A UDP socket standing in for the remote peer. It sits on 127.0.0.2: the
/// relay's own address (127.0.0.1 here) is no peer but at relayed ports.
struct Peer
{
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0)};

  udp::endpoint endpoint() const { return sock.local_endpoint(); }
  std::optional<std::pair<Bytes, udp::endpoint>> recv(std::chrono::milliseconds wait = replyWait)
  {
    if (!readable(sock.native_handle(), wait))
      return std::nullopt;
    Bytes b(70000);
    udp::endpoint from;
    b.resize(sock.receive_from(asio::buffer(b), from));
    return std::pair{b, from};
  }
  void sendTo(const udp::endpoint& to, const Bytes& b) { sock.send_to(asio::buffer(b), to); }
};

/// A response together with the bytes its view reads from.
struct Reply
{
  Bytes bytes;
  std::optional<stun::Message> m;

  Reply(Bytes b) : bytes(std::move(b)), m(stun::Message::parse(bytes)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  explicit operator bool() const { return m.has_value(); }
  const stun::Message* operator->() const { return &*m; }
};

inline std::optional<int> errorOf(const Bytes& r)
{
  auto m = stun::Message::parse(r);
  if (!m)
    return -1; // no (valid) answer at all
  if (m->cls() == stun::Class::Success)
    return std::nullopt;
  return m->errorCode().value_or(-2);
}

} // namespace turntest
