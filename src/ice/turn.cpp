#include "ice/ice.hpp"

#include "common/cpus.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <tuple>

namespace hub::ice {

namespace ip = boost::asio::ip;

namespace {

// "listen udp4 0.0.0.0:3478: bind: address already in use": the operation,
// the address and the step that failed, with the system's wording.
common::Error listenError(std::string_view net, std::string_view addr, std::string_view step,
                          const boost::system::error_code& ec)
{
  return common::Error::wrap(fmt::format("listen {} {}: {}", net, addr, step), ec);
}

} // namespace

common::Status Provider::startTURN()
{
  // Configuration first, so a bad setting leaves nothing open.
  if (!cfg_.RelayContext)
    return common::Error("ice: embedded TURN requires an io_context");
  if (cfg_.PublicIP.empty())
    return common::Error("ice: embedded TURN requires a public IP (--turn-public-ip)");
  if (cfg_.Secret.empty())
    return common::Error("ice: embedded TURN requires a shared secret");
  boost::system::error_code ec;
  // inet_pton would read "fe80::1%eth0" as a scope id; a zone is no address to advertise.
  const ip::address publicIP = cfg_.PublicIP.find('%') == std::string::npos
                                   ? ip::make_address(cfg_.PublicIP, ec)
                                   : (ec = boost::asio::error::invalid_argument, ip::address{});
  if (ec)
    return common::Error(fmt::format("ice: invalid --turn-public-ip {}", common::quote(cfg_.PublicIP)));
  if (publicIP.is_v6())
    return common::Error(fmt::format("ice: invalid --turn-public-ip {}: the embedded relay is IPv4 only",
                                     common::quote(cfg_.PublicIP)));

  turn::Options options;
  // As many relay threads as CPUs the process may use, like the HTTP side.
  options.threads = common::usableCpus();
  for (const auto& text : cfg_.AllowPeers)
  {
    auto prefix = turn::parsePrefix(text);
    if (!prefix)
      return common::Error(fmt::format("ice: invalid --turn-allow-peer {}", common::quote(text)));
    options.allowPeers.push_back(*prefix);
  }
  for (const auto& [value, name, field] : {std::tuple{cfg_.UserQuota, "user-quota", &options.perUserQuota},
                                           std::tuple{cfg_.TotalQuota, "total-quota", &options.totalQuota},
                                           std::tuple{cfg_.TCPPerIP, "tcp-per-ip", &options.tcpPerSource}})
  {
    if (value < 0)
      return common::Error(fmt::format("ice: --turn-{} must be positive", name));
    if (value > 0)
      *field = static_cast<std::size_t>(value);
  }

  std::string listenAddr = fmt::format("{}:{}", cfg_.ListenAddr, cfg_.Port);
  auto udpFail = [&](const common::Error& cause) {
    return common::Error::wrap(fmt::format("ice: TURN udp listen {}", listenAddr), cause);
  };
  auto tcpFail = [&](const common::Error& cause) {
    return common::Error::wrap(fmt::format("ice: TURN tcp listen {}", listenAddr), cause);
  };
  // Both listeners are IPv4; the bind address is a literal (the hub always uses 0.0.0.0).
  const ip::address_v4 bindAddr = ip::make_address_v4(cfg_.ListenAddr, ec);
  if (ec)
    return udpFail(common::Error(
        fmt::format("listen udp4 {}: invalid IPv4 address {}", listenAddr, common::quote(cfg_.ListenAddr))));
  if (cfg_.Port < 0 || cfg_.Port > 65535)
    return udpFail(common::Error(fmt::format("listen udp4 {}: invalid port", listenAddr)));

  const std::shared_ptr<boost::asio::io_context>& ioc = cfg_.RelayContext;
  ip::udp::socket udp(*ioc);
  ip::tcp::acceptor tcp(*ioc);
  // With any port, the kernel picks the UDP one, and TCP must get the same
  // number: when an outgoing connection holds it, another is picked.
  for (int attempt = 0;; ++attempt)
  {
    if (udp.open(ip::udp::v4(), ec); ec)
      return udpFail(listenError("udp4", listenAddr, "socket", ec));
    if (udp.bind(ip::udp::endpoint(bindAddr, static_cast<unsigned short>(cfg_.Port)), ec); ec)
    {
      const common::Error cause = listenError("udp4", listenAddr, "bind", ec);
      boost::system::error_code ignored;
      udp.close(ignored);
      return udpFail(cause);
    }
    const unsigned short port = udp.local_endpoint(ec).port();

    // A restarted hub must get its port back while old connections sit in
    // TIME_WAIT; the UDP socket gets no such option, so a second relay on the
    // same port still fails instead of sharing it.
    const char* step = "socket";
    if (tcp.open(ip::tcp::v4(), ec); !ec)
    {
      step = "setsockopt";
      tcp.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec)
    {
      step = "bind";
      tcp.bind(ip::tcp::endpoint(bindAddr, port), ec);
    }
    if (!ec)
    {
      step = "listen";
      tcp.listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (!ec)
    {
      cfg_.Port = port;
      listenAddr = fmt::format("{}:{}", cfg_.ListenAddr, cfg_.Port);
      break;
    }
    const common::Error cause = listenError("tcp4", listenAddr, step, ec);
    const bool retry = cfg_.Port == 0 && ec == boost::asio::error::address_in_use && attempt < 64;
    boost::system::error_code ignored;
    udp.close(ignored);
    tcp.close(ignored);
    if (!retry)
      return tcpFail(cause);
  }

  // Copies, not `this`: the relay's threads call this while the provider
  // may be going away, and it needs nothing but the secret and the clock.
  turn::AuthCallback auth = [secret = cfg_.Secret, now = now_](std::string_view username,
                                                               std::string_view realm, const ip::address&) {
    return authenticateWith(secret, now, username, realm);
  };

  // NewServer takes the sockets by value: on failure they are closed as it returns.
  relayPolicy_ = turn::PeerPolicy(publicIP, options.allowPeers).describe();
  auto server = turn::NewServer(ioc, std::move(udp), std::move(tcp),
                                turn::RelayAddress{publicIP, ip::address(bindAddr)}, cfg_.Realm,
                                std::move(auth), std::move(options));
  if (!server)
    return common::Error::wrap("ice: TURN server", server.error());
  server_ = std::move(*server);
  common::logf("Quillbrook hub: embedded TURN/STUN relay on {} (udp+tcp), advertising {}:{}", listenAddr,
               cfg_.PublicIP, cfg_.Port);
  return {};
}

} // namespace hub::ice
