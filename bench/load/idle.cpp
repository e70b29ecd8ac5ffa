// idle: N registered clients that then do nothing, and what they cost the
// server in resident memory.
//
// The clients come from 127.0.0.1 .. 127.0.0.<sources>, so no source address
// runs short of ports. One process may hold fewer sockets than the open-file
// limit allows, so the clients are spread over --procs child processes (by
// default as many as the limit asks for). The server's VmRSS is read before
// the first connection and again once every client is registered and the
// server has settled; the figure is the difference over N.
#include "common.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include <cstdio>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hub::load {
namespace {

struct Config
{
  Target target;
  std::atomic<std::size_t> registered{0};
  std::atomic<std::size_t> failed{0};
};

// Raises the soft open-file limit to the hard one; returns the soft limit.
std::size_t raiseFileLimit()
{
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<std::size_t>(lim.rlim_cur);
}

// One child's share: clients [first, first + count). Writes its registered
// count to `report` once all are in (or the deadline passed), then holds the
// connections until `hold` reaches end of file.
int runChild(Config& cfg, std::size_t first, std::size_t count, std::size_t sources,
             std::chrono::milliseconds timeout, int report, int hold)
{
  net::io_context ioc(1);
  auto addresses = loopbackSources(sources);
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<char> in(count, 0);
  Opener opener(count, 128);
  opener.begin([&](std::size_t i) {
    auto n = first + i;
    auto conn = std::make_shared<Connection>(ioc, n, 2048);
    conns.push_back(conn);
    // Wallets of ten, as a fleet has them.
    auto reg = fmt::format(R"({{"type":"register","id":"i{}","name":"idle","role":"bench","wallet":"w{}"}})",
                           n, n / 10);
    auto self = fmt::format(R"("id":"i{}")", n);
    conn->start(
        cfg.target, addresses[n % addresses.size()],
        [&cfg, &opener, reg](Connection& c, bool ok) {
          if (ok)
            c.send(reg);
          else
            cfg.failed.fetch_add(1);
          opener.finished();
        },
        // A server whose queue is full may drop "registered"; a list that holds
        // the client tells as much.
        [&cfg, &in, first, self](Connection& c, std::string_view msg) {
          auto type = stringField(msg, "type");
          bool listed =
              type == "registered" || (type == "devices" && msg.find(self) != std::string_view::npos);
          if (listed && !in[c.index() - first])
          {
            in[c.index() - first] = 1;
            cfg.registered.fetch_add(1);
          }
        },
        [](Connection&) {});
  });
  std::thread io([&ioc] {
    auto guard = net::make_work_guard(ioc);
    ioc.run();
  });
  waitFor([&] { return cfg.registered + cfg.failed >= count; }, timeout);
  auto line = fmt::format("{} {}\n", cfg.registered.load(), cfg.failed.load());
  [[maybe_unused]] auto w = ::write(report, line.data(), line.size());
  char byte;
  while (::read(hold, &byte, 1) > 0)
  {}
  ioc.stop();
  io.join();
  return 0;
}

struct Child
{
  pid_t pid;
  int report;
  int hold;
};

// Reads "registered failed" from every child; false when one stays silent past the deadline.
bool collect(std::vector<Child>& children, std::chrono::milliseconds timeout, std::size_t& registered,
             std::size_t& failed)
{
  auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(5);
  for (auto& child : children)
  {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{child.report, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0)
      return false;
    char buf[64] = {};
    if (::read(child.report, buf, sizeof buf - 1) <= 0)
      return false;
    std::size_t r = 0, f = 0;
    if (std::sscanf(buf, "%zu %zu", &r, &f) != 2)
      return false;
    registered += r;
    failed += f;
  }
  return true;
}

} // namespace

int runIdle(const Options& options)
{
  Config cfg;
  if (!readTargets(options, cfg.target))
    return 2;
  auto clients = static_cast<std::size_t>(options.number("clients", 1000));
  auto sources = static_cast<std::size_t>(options.number("sources", 8));
  auto pid = static_cast<long>(options.number("pid", 0));
  auto timeout = std::chrono::milliseconds(options.number("timeout-ms", 60000));
  auto settle = std::chrono::milliseconds(options.number("settle-ms", 2000));
  auto perProcess = raiseFileLimit() - 64;
  auto procs = static_cast<std::size_t>(
      options.number("procs", static_cast<std::int64_t>((clients + perProcess - 1) / perProcess)));
  procs = std::max<std::size_t>(procs, 1);

  auto emptyKiB = residentKiB(pid);
  std::vector<Child> children;
  auto start = nowNs();
  for (std::size_t k = 0; k < procs; ++k)
  {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0)
      return fmt::print(stderr, "hub_load: pipe failed\n"), 1;
    std::size_t first = clients * k / procs;
    std::size_t count = clients * (k + 1) / procs - first;
    pid_t child = ::fork();
    if (child == 0)
    {
      ::close(report[0]);
      ::close(hold[1]);
      ::_exit(runChild(cfg, first, count, sources, timeout, report[1], hold[0]));
    }
    ::close(report[1]);
    ::close(hold[0]);
    children.push_back({child, report[0], hold[1]});
  }
  std::size_t registered = 0, failed = 0;
  bool heard = collect(children, timeout, registered, failed);
  auto registerMs = static_cast<double>(nowNs() - start) / 1e6;
  std::this_thread::sleep_for(settle);
  auto loadedKiB = residentKiB(pid);
  // Every child inherited the hold ends made before it, so all are closed
  // before any child is waited for.
  for (auto& child : children)
  {
    ::close(child.hold);
    ::close(child.report);
  }
  for (auto& child : children)
    ::waitpid(child.pid, nullptr, 0);

  bool ok = heard && registered == clients && emptyKiB > 0 && loadedKiB > 0;
  Result result("idle");
  result.integer("clients", static_cast<std::int64_t>(clients)).flag("ok", ok);
  result.integer("registered", static_cast<std::int64_t>(registered));
  result.integer("failed", static_cast<std::int64_t>(failed));
  result.integer("procs", static_cast<std::int64_t>(procs));
  result.real("register_ms", registerMs);
  result.integer("rss_empty_kib", emptyKiB).integer("rss_kib", loadedKiB);
  result.real("bytes_per_client", registered > 0 ? static_cast<double>(loadedKiB - emptyKiB) * 1024.0 /
                                                       static_cast<double>(registered)
                                                 : 0);
  result.print();
  return ok ? 0 : 1;
}

} // namespace hub::load
