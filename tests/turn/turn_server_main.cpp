// A relay on its own, for interop tests and benchmarks: the same time-limited
// credentials as the hub ("<expiry>[:<anything>]", password
// Base64(HMAC-SHA1(secret, username))), without the rest of the hub.
//
//   turn_server_main [--port N] --secret S [--listen 127.0.0.1] [--public-ip 127.0.0.1]
//                     [--realm quillbrook] [--threads 2] [--user-quota 100]
//                     [--total-quota 10000] [--allow-peer CIDR]...
//
// Without --port (or with 0) the port is one the kernel picks. Prints
// "ready <port>" on standard output once serving; stops on SIGINT/SIGTERM.

#include "common/logger.hpp"
#include "common/strings.hpp"
#include "ice/ice.hpp"
#include "turn/server.hpp"

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace hub::turn;

std::optional<Key> timeLimited(const std::string& secret, std::string_view user, std::string_view realm)
{
  const auto expiry = hub::common::parseInt64(user.substr(0, user.find(':')));
  if (!expiry || *expiry < static_cast<std::int64_t>(std::time(nullptr)))
    return std::nullopt;
  return longTermKey(user, realm, hub::ice::passwordFor(secret, user));
}

} // namespace

int main(int argc, char** argv)
{
  std::string listen = "127.0.0.1", publicIp = "127.0.0.1", realm = "quillbrook", secret;
  unsigned long port = 0, threads = 2, userQuota = 100, totalQuota = 10000;
  std::vector<Prefix> allow;
  for (int i = 1; i + 1 < argc; i += 2)
  {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port")
      port = std::strtoul(v, nullptr, 10);
    else if (k == "--secret")
      secret = v;
    else if (k == "--listen")
      listen = v;
    else if (k == "--public-ip")
      publicIp = v;
    else if (k == "--realm")
      realm = v;
    else if (k == "--threads")
      threads = std::strtoul(v, nullptr, 10);
    else if (k == "--user-quota")
      userQuota = std::strtoul(v, nullptr, 10);
    else if (k == "--total-quota")
      totalQuota = std::strtoul(v, nullptr, 10);
    else if (k == "--allow-peer")
    {
      auto p = parsePrefix(v);
      if (!p)
        hub::common::fatalf("turn_server_main: {}", p.error().text());
      allow.push_back(*p);
    }
  }
  if (port > 65535 || secret.empty())
    hub::common::fatalLine("turn_server_main: --secret is required and --port at most 65535");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr); // the relay's threads inherit the mask

  auto ioc = std::make_shared<asio::io_context>();
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(listen, ec);
  if (ec)
    hub::common::fatalf("turn_server_main: bad --listen {}", listen);
  const auto pub = asio::ip::make_address(publicIp, ec);
  if (ec)
    hub::common::fatalf("turn_server_main: bad --public-ip {}", publicIp);
  // Port 0: the kernel picks the UDP port, and TCP takes the same number,
  // or another is picked while an outgoing connection holds that one.
  std::uint16_t p = 0;
  asio::ip::udp::socket udp(*ioc);
  asio::ip::tcp::acceptor tcp(*ioc);
  for (int attempt = 0;; ++attempt)
  {
    udp.open(asio::ip::udp::v4(), ec);
    if (!ec)
      udp.bind({addr, static_cast<std::uint16_t>(port)}, ec);
    if (ec)
      hub::common::fatalf("turn_server_main: udp {}: {}", port, hub::common::errorText(ec));
    p = udp.local_endpoint().port();
    tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec)
      tcp.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      tcp.bind({addr, p}, ec);
    if (!ec)
      tcp.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
      break;
    if (port != 0 || ec != asio::error::address_in_use || attempt == 64)
      hub::common::fatalf("turn_server_main: tcp {}: {}", p, hub::common::errorText(ec));
    boost::system::error_code ignored;
    udp.close(ignored);
    tcp.close(ignored);
  }

  Options options;
  options.threads = static_cast<unsigned>(threads);
  options.perUserQuota = userQuota;
  options.totalQuota = totalQuota;
  options.allowPeers = allow;
  auto server = NewServer(
      ioc, std::move(udp), std::move(tcp), {pub, addr}, realm,
      [secret](std::string_view user, std::string_view r, const asio::ip::address&) {
        return timeLimited(secret, user, r);
      },
      options);
  if (!server.has_value())
    hub::common::fatalf("turn_server_main: {}", server.error().text());

  std::printf("ready %u\n", static_cast<unsigned>(p));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  const auto closed = server.value()->Close();
  if (!closed.has_value())
    hub::common::fatalf("turn_server_main: {}", closed.error().text());
  return 0;
}
