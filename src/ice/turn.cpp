#include "ice/ice.hpp"

#include "common/cpus.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "turn/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <optional>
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

// inet_pton would read "fe80::1%eth0" as a scope id; a zone is no address to advertise.
common::Result<ip::address> publicAddress(const std::string& text)
{
  boost::system::error_code ec;
  const ip::address publicIP = text.find('%') == std::string::npos
                                   ? ip::make_address(text, ec)
                                   : (ec = boost::asio::error::invalid_argument, ip::address{});
  if (ec)
    return common::Error(fmt::format("ice: invalid --turn-public-ip {}", common::quote(text)));
  if (publicIP.is_v6())
    return common::Error(fmt::format("ice: invalid --turn-public-ip {}: the embedded relay is IPv4 only",
                                     common::quote(text)));
  return publicIP;
}

common::Result<turn::Options> relayOptions(const Config& cfg)
{
  turn::Options options;
  // As many relay threads as CPUs the process may use, like the HTTP side.
  options.threads = common::usableCpus();
  for (const auto& text : cfg.AllowPeers)
  {
    auto prefix = turn::parsePrefix(text);
    if (!prefix)
      return common::Error(fmt::format("ice: invalid --turn-allow-peer {}", common::quote(text)));
    options.allowPeers.push_back(*prefix);
  }
  for (const auto& [value, name, field] : {std::tuple{cfg.UserQuota, "user-quota", &options.perUserQuota},
                                           std::tuple{cfg.TotalQuota, "total-quota", &options.totalQuota},
                                           std::tuple{cfg.TCPPerIP, "tcp-per-ip", &options.tcpPerSource}})
  {
    if (value < 0)
      return common::Error(fmt::format("ice: --turn-{} must be positive", name));
    if (value > 0)
      *field = static_cast<std::size_t>(value);
  }
  return options;
}

struct FailedStep
{
  const char* step;
  boost::system::error_code ec;
};

std::optional<FailedStep> listenTcp(ip::tcp::acceptor& tcp, const ip::address_v4& addr, unsigned short port)
{
  boost::system::error_code ec;
  if (tcp.open(ip::tcp::v4(), ec); ec)
    return FailedStep{"socket", ec};
  // A restarted hub must get its port back while old connections sit in
  // TIME_WAIT; the UDP socket gets no such option, so a second relay on the
  // same port still fails instead of sharing it.
  if (tcp.set_option(ip::tcp::acceptor::reuse_address(true), ec); ec)
    return FailedStep{"setsockopt", ec};
  if (tcp.bind(ip::tcp::endpoint(addr, port), ec); ec)
    return FailedStep{"bind", ec};
  if (tcp.listen(boost::asio::socket_base::max_listen_connections, ec); ec)
    return FailedStep{"listen", ec};
  return std::nullopt;
}

/// The relay's two listeners, on one port, and the loop they belong to.
struct Listeners
{
  std::shared_ptr<boost::asio::io_context> ioc;
  ip::udp::socket udp;
  ip::tcp::acceptor tcp;
  ip::address_v4 bind;
};

/// Binds UDP, then TCP on the same port, and sets cfg.Port to that port.
/// The errors name the address as configured.
common::Result<Listeners> bindListeners(Config& cfg)
{
  const std::string listenAddr = fmt::format("{}:{}", cfg.ListenAddr, cfg.Port);
  auto udpFail = [&](const common::Error& cause) {
    return common::Error::wrap(fmt::format("ice: TURN udp listen {}", listenAddr), cause);
  };
  boost::system::error_code ec;
  // Both listeners are IPv4; the bind address is a literal (the hub always uses 0.0.0.0).
  const ip::address_v4 bindAddr = ip::make_address_v4(cfg.ListenAddr, ec);
  if (ec)
    return udpFail(common::Error(
        fmt::format("listen udp4 {}: invalid IPv4 address {}", listenAddr, common::quote(cfg.ListenAddr))));
  if (cfg.Port < 0 || cfg.Port > 65535)
    return udpFail(common::Error(fmt::format("listen udp4 {}: invalid port", listenAddr)));

  // The app makes the relay's io_context, as it makes every other one.
  const std::shared_ptr<boost::asio::io_context>& ioc = cfg.RelayContext;
  Listeners out{ioc, ip::udp::socket(*ioc), ip::tcp::acceptor(*ioc), bindAddr};
  // With any port, the kernel picks the UDP one, and TCP must get the same
  // number: when an outgoing connection holds it, another is picked.
  for (int attempt = 0;; ++attempt)
  {
    if (out.udp.open(ip::udp::v4(), ec); ec)
      return udpFail(listenError("udp4", listenAddr, "socket", ec));
    if (out.udp.bind(ip::udp::endpoint(bindAddr, static_cast<unsigned short>(cfg.Port)), ec); ec)
    {
      const common::Error cause = listenError("udp4", listenAddr, "bind", ec);
      boost::system::error_code ignored;
      out.udp.close(ignored);
      return udpFail(cause);
    }
    const unsigned short port = out.udp.local_endpoint(ec).port();
    const auto failed = listenTcp(out.tcp, bindAddr, port);
    if (!failed)
    {
      cfg.Port = port;
      return out;
    }
    const common::Error cause = listenError("tcp4", listenAddr, failed->step, failed->ec);
    const bool retry = cfg.Port == 0 && failed->ec == boost::asio::error::address_in_use && attempt < 64;
    boost::system::error_code ignored;
    out.udp.close(ignored);
    out.tcp.close(ignored);
    if (!retry)
      return common::Error::wrap(fmt::format("ice: TURN tcp listen {}", listenAddr), cause);
  }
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
  const auto publicIP = publicAddress(cfg_.PublicIP);
  if (!publicIP)
    return publicIP.error();
  auto options = relayOptions(cfg_);
  if (!options)
    return options.error();
  auto listeners = bindListeners(cfg_);
  if (!listeners)
    return listeners.error();

  // Copies, not `this`: the relay's threads call this while the provider
  // may be going away, and it needs nothing but the secret and the clock.
  turn::AuthCallback auth = [secret = cfg_.Secret, now = now_](std::string_view username,
                                                               std::string_view realm, const ip::address&) {
    return authenticateWith(secret, now, username, realm);
  };

  // NewServer takes the sockets by value: on failure they are closed as it returns.
  relayPolicy_ = turn::PeerPolicy(*publicIP, options->allowPeers).describe();
  auto server = turn::NewServer(listeners->ioc, std::move(listeners->udp), std::move(listeners->tcp),
                                turn::RelayAddress{*publicIP, ip::address(listeners->bind)}, cfg_.Realm,
                                std::move(auth), std::move(*options));
  if (!server)
    return common::Error::wrap("ice: TURN server", server.error());
  server_ = std::move(*server);
  common::logf("Quillbrook hub: embedded TURN/STUN relay on {}:{} (udp+tcp), advertising {}:{}",
               cfg_.ListenAddr, cfg_.Port, cfg_.PublicIP, cfg_.Port);
  return {};
}

} // namespace hub::ice
