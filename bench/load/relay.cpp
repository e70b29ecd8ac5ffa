// relay and rate: pairs of clients, the two of a pair sharing a wallet,
// bouncing signal or data messages through the server.
//
// A payload is the data string "R<19-digit send time in ns>xxx..." padded to
// --size bytes. The receiver bounces it back with R turned into E; the
// originator takes the round trip from the time inside. In relay each client
// keeps --window originals in flight and sends a new one for every E that
// comes back; in rate a pacer sends originals at a fixed pace instead, so the
// server relays --rate messages per second (half originals, half bounces).
#include "common.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <optional>

#include <charconv>

namespace hub::load {
namespace {

struct Config
{
  Target target;
  // With --url2, every second client connects there instead: two hubs of
  // one cluster, each pair (or wallet) split between them.
  std::optional<Target> target2;
  std::string type;
  bool oneWallet = false;
  std::size_t size = 100;
  std::size_t window = 8;
  bool fixedRate = false;
  double originalsPerSecondPerWorker = 0;
  std::atomic<std::int64_t> go{0};
  std::atomic<std::int64_t> windowStart{0};
  std::atomic<std::int64_t> windowEnd{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> registered{0};
  std::atomic<std::size_t> failed{0};
};

struct PairClient
{
  std::shared_ptr<Connection> conn;
  std::string id;
  std::string sendPrefix; // {"type":T,"to":"<partner>","data":"
  std::string wallet;
};

struct Shard
{
  net::io_context* ioc = nullptr;
  std::vector<PairClient> clients; // 2k is the originator side of pair k, 2k+1 its partner
  std::string scratch;
  std::uint64_t received = 0;
  std::uint64_t errors = 0;
  std::vector<std::int64_t> rtts;
  std::unique_ptr<net::steady_timer> pacer;
  std::uint64_t originalsSent = 0;
  std::size_t nextOriginator = 0;
};

void sendOriginal(Config& cfg, Shard& shard, PairClient& c)
{
  auto& s = shard.scratch;
  s.assign(c.sendPrefix);
  s += fmt::format("R{:019d}", nowNs());
  if (cfg.size > 20)
    s.append(cfg.size - 20, 'x');
  s += "\"}";
  c.conn->send(s);
}

void onMessage(Config& cfg, Shard& shard, PairClient& c, std::string_view msg)
{
  auto type = stringField(msg, "type");
  if (type == cfg.type)
  {
    auto data = stringField(msg, "data");
    if (data.size() < 20)
      return;
    auto now = nowNs();
    if (now >= cfg.windowStart.load(std::memory_order_relaxed) &&
        now < cfg.windowEnd.load(std::memory_order_relaxed))
      ++shard.received;
    if (data[0] == 'R')
    {
      auto& s = shard.scratch;
      s.assign(c.sendPrefix);
      s += 'E';
      s.append(data.substr(1));
      s += "\"}";
      c.conn->send(s);
      return;
    }
    std::int64_t sent = 0;
    std::from_chars(data.data() + 1, data.data() + 20, sent);
    if (sent >= cfg.windowStart.load(std::memory_order_relaxed) &&
        now < cfg.windowEnd.load(std::memory_order_relaxed))
      shard.rtts.push_back(now - sent);
    if (!cfg.fixedRate && !cfg.stop.load(std::memory_order_relaxed))
      sendOriginal(cfg, shard, c);
  }
  else if (type == "registered")
    cfg.registered.fetch_add(1);
  else if (type == "peer-offline" || type == "error")
    ++shard.errors;
}

void startClient(Config& cfg, Shard& shard, std::size_t i, const net::ip::address& source)
{
  auto& c = shard.clients[i];
  c.conn = std::make_shared<Connection>(*shard.ioc, i, 64 * 1024);
  auto registerMsg = fmt::format(
      R"({{"type":"register","id":"{}","name":"load","role":"bench","wallet":"{}"}})", c.id, c.wallet);
  c.conn->start(
      cfg.target2 && i % 2 == 1 ? *cfg.target2 : cfg.target, source,
      [&cfg, registerMsg](Connection& conn, bool ok) {
        if (ok)
          conn.send(registerMsg);
        else
          cfg.failed.fetch_add(1);
      },
      [&cfg, &shard](Connection& conn, std::string_view msg) {
        onMessage(cfg, shard, shard.clients[conn.index()], msg);
      },
      [&cfg](Connection&) {
        if (!cfg.stop)
          cfg.failed.fetch_add(1);
      });
}

void pace(Config& cfg, Shard& shard)
{
  if (cfg.stop)
    return;
  auto elapsed = static_cast<double>(nowNs() - cfg.go.load()) / 1e9;
  auto due = static_cast<std::uint64_t>(elapsed * cfg.originalsPerSecondPerWorker);
  while (shard.originalsSent < due)
  {
    // Alternate sides, so both clients of a pair originate.
    auto& c = shard.clients[shard.nextOriginator];
    shard.nextOriginator = (shard.nextOriginator + 1) % shard.clients.size();
    sendOriginal(cfg, shard, c);
    ++shard.originalsSent;
  }
  shard.pacer->expires_after(std::chrono::microseconds(500));
  shard.pacer->async_wait([&cfg, &shard](boost::system::error_code ec) {
    if (!ec)
      pace(cfg, shard);
  });
}

void begin(Config& cfg, Shard& shard)
{
  if (cfg.fixedRate)
  {
    shard.pacer = std::make_unique<net::steady_timer>(*shard.ioc);
    pace(cfg, shard);
    return;
  }
  for (auto& c : shard.clients)
    for (std::size_t w = 0; w < cfg.window; ++w)
      sendOriginal(cfg, shard, c);
}

} // namespace

int runRelay(const Options& options, bool fixedRate)
{
  Config cfg;
  if (!readTargets(options, cfg.target, &cfg.target2))
    return 2;
  auto pairs = static_cast<std::size_t>(options.number("pairs", 50));
  auto threads = static_cast<std::size_t>(options.number("threads", 1));
  cfg.type = options.text("type", "signal");
  cfg.oneWallet = options.flag("one-wallet");
  cfg.size = static_cast<std::size_t>(std::max<std::int64_t>(options.number("size", 100), 21));
  cfg.window = static_cast<std::size_t>(options.number("window", 8));
  cfg.fixedRate = fixedRate;
  double rate = options.real("rate", 10000);
  double duration = options.real("duration", 3);
  double warmup = options.real("warmup", 0.5);
  auto serverPid = static_cast<long>(options.number("pid", 0));

  Workers workers(threads);
  std::vector<Shard> shards(workers.size());
  for (std::size_t w = 0; w < shards.size(); ++w)
    shards[w].ioc = &workers.at(w);
  for (std::size_t p = 0; p < pairs; ++p)
  {
    auto& shard = shards[p % shards.size()];
    auto a = fmt::format("a{}", p);
    auto b = fmt::format("b{}", p);
    auto prefix = [&](const std::string& to) {
      return fmt::format(R"({{"type":"{}","to":"{}","data":")", cfg.type, to);
    };
    // A wallet per pair keeps the registrations' device lists out of the
    // figures; --one-wallet puts every client in one.
    auto wallet = cfg.oneWallet ? std::string("bench") : fmt::format("pair{}", p);
    shard.clients.push_back({nullptr, a, prefix(b), wallet});
    shard.clients.push_back({nullptr, b, prefix(a), wallet});
  }
  auto sources = loopbackSources(1);
  for (auto& shard : shards)
    for (std::size_t i = 0; i < shard.clients.size(); ++i)
      startClient(cfg, shard, i, sources[0]);
  workers.run();

  auto total = pairs * 2;
  bool ready = waitFor([&] { return cfg.registered + cfg.failed >= total; }, std::chrono::seconds(30));
  Result result(fixedRate ? "rate" : "relay");
  result.text("type", cfg.type).integer("size", static_cast<std::int64_t>(cfg.size));
  result.integer("pairs", static_cast<std::int64_t>(pairs));
  if (!ready || cfg.failed > 0)
  {
    workers.stop();
    result.flag("ok", false).integer("registered", static_cast<std::int64_t>(cfg.registered.load()));
    result.print();
    return 1;
  }
  // Let the device lists of the registrations drain before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto go = nowNs();
  cfg.go = go;
  cfg.windowStart = go + static_cast<std::int64_t>(warmup * 1e9);
  cfg.windowEnd = cfg.windowStart + static_cast<std::int64_t>(duration * 1e9);
  cfg.originalsPerSecondPerWorker = rate / 2 / static_cast<double>(shards.size());
  for (auto& shard : shards)
    net::post(*shard.ioc, [&cfg, &shard] { begin(cfg, shard); });
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(cfg.windowStart)));
  double loadCpu = cpuSeconds(), serverCpu = serverPid ? cpuSeconds(serverPid) : 0;
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(cfg.windowEnd)));
  // The share of one CPU each side used in the window: a generator near 1.0
  // means the figure is the generator's, not the server's.
  loadCpu = (cpuSeconds() - loadCpu) / duration;
  serverCpu = serverPid ? (cpuSeconds(serverPid) - serverCpu) / duration : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cfg.stop = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  workers.stop();

  std::uint64_t received = 0, errors = 0;
  std::vector<std::int64_t> rtts;
  for (auto& shard : shards)
  {
    received += shard.received;
    errors += shard.errors;
    rtts.insert(rtts.end(), shard.rtts.begin(), shard.rtts.end());
  }
  bool ok = errors == 0 && !rtts.empty();
  if (fixedRate)
    result.real("offered_msg_s", rate);
  else
    result.integer("window", static_cast<std::int64_t>(cfg.window));
  result.flag("ok", ok).real("msg_s", static_cast<double>(received) / duration);
  result.integer("round_trips", static_cast<std::int64_t>(rtts.size()));
  result.real("p50_us", percentileUs(rtts, 0.50)).real("p99_us", percentileUs(rtts, 0.99));
  result.real("p999_us", percentileUs(rtts, 0.999));
  result.integer("errors", static_cast<std::int64_t>(errors));
  result.real("load_cpu", loadCpu).real("server_cpu", serverCpu);
  result.print();
  return ok ? 0 : 1;
}

} // namespace hub::load
