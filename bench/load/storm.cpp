// storm: N clients in wallets of --wallet-size register at once, each proving
// its wallet with a real Ed25519 signature of the server's challenge.
//
// Keys and key objects are made before the clock starts and every client is
// already upgraded; only the signature itself waits for the challenge, since
// the server draws it. The figures: registrations per second (N over the time
// until the last "registered"), the time until every client holds the full
// list of its wallet, and the number of device lists received.
#include "base58.hpp"
#include "common.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <optional>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace hub::load {
namespace {

struct Wallet
{
  EVP_PKEY* key = nullptr;
  std::string address;
};

struct Config
{
  Target target;
  // With --url2, every second client connects there instead: two hubs of
  // one cluster, each pair (or wallet) split between them.
  std::optional<Target> target2;
  std::size_t walletSize = 10;
  bool auth = true;
  std::vector<Wallet> wallets;
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> registered{0};
  std::atomic<std::int64_t> complete{0};
  std::atomic<std::int64_t> lastList{0};
  std::atomic<bool> stop{false};
};

struct StormClient
{
  std::shared_ptr<Connection> conn;
  std::size_t wallet = 0;
  std::string registerMsg;
  std::string self; // "id":"s<n>", as a device list shows the client
  bool complete = false;
  bool in = false;
};

struct Shard
{
  net::io_context* ioc = nullptr;
  std::vector<StormClient> clients;
  EVP_MD_CTX* md = nullptr;
  std::uint64_t lists = 0;
  std::uint64_t registeredMsgs = 0;
  std::uint64_t errors = 0;
  std::int64_t lastRegistered = 0;
  std::int64_t lastComplete = 0;
};

// Counts the devices in a "devices" message by their "id" keys.
std::size_t deviceCount(std::string_view msg)
{
  std::size_t n = 0;
  for (auto at = msg.find("{\"id\":"); at != std::string_view::npos; at = msg.find("{\"id\":", at + 1))
    ++n;
  return n;
}

void answerChallenge(Config& cfg, Shard& shard, StormClient& c, std::string_view msg)
{
  std::vector<unsigned char> nonce;
  if (!unbase58(stringField(msg, "nonce"), nonce))
  {
    ++shard.errors;
    return;
  }
  std::array<unsigned char, 64> sig{};
  std::size_t sigLen = sig.size();
  // A context keeps the key of its first init unless reset.
  EVP_MD_CTX_reset(shard.md);
  EVP_DigestSignInit(shard.md, nullptr, nullptr, nullptr, cfg.wallets[c.wallet].key);
  if (EVP_DigestSign(shard.md, sig.data(), &sigLen, nonce.data(), nonce.size()) != 1)
  {
    ++shard.errors;
    return;
  }
  c.conn->send(fmt::format(R"({{"type":"auth","signature":"{}"}})", base58(sig.data(), sigLen)));
}

// In the registry from the first "registered" or the first list showing the
// client, since a full queue may drop the former.
void entered(Config& cfg, Shard& shard, StormClient& c)
{
  if (c.in)
    return;
  c.in = true;
  shard.lastRegistered = nowNs();
  cfg.registered.fetch_add(1);
}

void onMessage(Config& cfg, Shard& shard, StormClient& c, std::string_view msg)
{
  auto type = stringField(msg, "type");
  if (type == "devices")
  {
    ++shard.lists;
    if (msg.find(c.self) != std::string_view::npos)
      entered(cfg, shard, c);
    cfg.lastList.store(nowNs(), std::memory_order_relaxed);
    bool full = deviceCount(msg) == cfg.walletSize;
    if (full != c.complete)
    {
      c.complete = full;
      cfg.complete.fetch_add(full ? 1 : -1);
      if (full)
        shard.lastComplete = std::max(shard.lastComplete, nowNs());
    }
  }
  else if (type == "challenge")
    answerChallenge(cfg, shard, c, msg);
  else if (type == "registered")
  {
    ++shard.registeredMsgs;
    entered(cfg, shard, c);
  }
  else if (type == "error" || type == "peer-offline")
    ++shard.errors;
}

void openClient(Config& cfg, Shard& shard, Opener& opener, std::size_t i, const net::ip::address& source)
{
  auto& c = shard.clients[i];
  c.conn = std::make_shared<Connection>(*shard.ioc, i, 16 * 1024);
  c.conn->start(
      cfg.target2 && i % 2 == 1 ? *cfg.target2 : cfg.target, source,
      [&cfg, &opener](Connection&, bool ok) {
        (ok ? cfg.opened : cfg.failed).fetch_add(1);
        opener.finished();
      },
      [&cfg, &shard](Connection& conn, std::string_view msg) {
        onMessage(cfg, shard, shard.clients[conn.index()], msg);
      },
      [&cfg](Connection&) {
        if (!cfg.stop)
          cfg.failed.fetch_add(1);
      });
}

bool makeWallets(Config& cfg, std::size_t count)
{
  for (std::size_t w = 0; w < count; ++w)
  {
    Wallet wallet;
    wallet.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::array<unsigned char, 32> pub{};
    std::size_t len = pub.size();
    if (!wallet.key || EVP_PKEY_get_raw_public_key(wallet.key, pub.data(), &len) != 1)
      return false;
    wallet.address = cfg.auth ? base58(pub.data(), len) : fmt::format("wallet{}", w);
    cfg.wallets.push_back(std::move(wallet));
  }
  return true;
}

} // namespace

int runStorm(const Options& options)
{
  Config cfg;
  if (!readTargets(options, cfg.target, &cfg.target2))
    return 2;
  auto clients = static_cast<std::size_t>(options.number("clients", 500));
  auto threads = static_cast<std::size_t>(options.number("threads", 1));
  cfg.walletSize = static_cast<std::size_t>(std::max<std::int64_t>(options.number("wallet-size", 10), 1));
  cfg.auth = !options.flag("no-auth");
  auto timeout = std::chrono::milliseconds(options.number("timeout-ms", 30000));
  if (!makeWallets(cfg, (clients + cfg.walletSize - 1) / cfg.walletSize))
    return fmt::print(stderr, "hub_load: Ed25519 key generation failed\n"), 1;

  Workers workers(threads);
  std::vector<Shard> shards(workers.size());
  std::vector<std::unique_ptr<Opener>> openers;
  for (std::size_t w = 0; w < shards.size(); ++w)
  {
    shards[w].ioc = &workers.at(w);
    shards[w].md = EVP_MD_CTX_new();
  }
  // A wallet's clients share a thread, so its list state stays on one thread.
  for (std::size_t i = 0; i < clients; ++i)
  {
    auto wallet = i / cfg.walletSize;
    auto& shard = shards[wallet % shards.size()];
    shard.clients.push_back({nullptr, wallet,
                             fmt::format(R"({{"type":"register","id":"s{}","name":"storm","role":"bench",)"
                                         R"("platform":"load","version":"1","wallet":"{}"}})",
                                         i, cfg.wallets[wallet].address),
                             fmt::format(R"("id":"s{}")", i)});
  }
  // Spread over several source addresses, so that a server's cap on the
  // connections one address may hold does not turn the storm away.
  auto sources =
      loopbackSources(static_cast<std::size_t>(std::max<std::int64_t>(options.number("sources", 16), 1)));
  for (auto& shard : shards)
  {
    auto& opener = *openers.emplace_back(std::make_unique<Opener>(shard.clients.size(), 64));
    opener.begin([&cfg, &shard, &opener, &sources](std::size_t i) {
      openClient(cfg, shard, opener, i, sources[i % sources.size()]);
    });
  }
  workers.run();
  bool open = waitFor([&] { return cfg.opened + cfg.failed >= clients; }, std::chrono::seconds(30));
  Result result("storm");
  result.integer("clients", static_cast<std::int64_t>(clients));
  result.integer("wallet_size", static_cast<std::int64_t>(cfg.walletSize)).flag("auth", cfg.auth);
  if (!open || cfg.failed > 0)
  {
    workers.stop();
    result.flag("ok", false).integer("opened", static_cast<std::int64_t>(cfg.opened.load())).print();
    return 1;
  }

  auto t0 = nowNs();
  for (auto& shard : shards)
    net::post(*shard.ioc, [&shard] {
      for (auto& c : shard.clients)
        c.conn->send(c.registerMsg);
    });
  // A server that dropped a client's last list never completes it: once all
  // are registered, a second without any list ends the wait as well.
  waitFor(
      [&] {
        if (cfg.registered < clients)
          return false;
        return cfg.complete >= static_cast<std::int64_t>(clients) ||
               nowNs() - cfg.lastList.load(std::memory_order_relaxed) > 1'000'000'000;
      },
      timeout);
  bool allRegistered = cfg.registered >= clients;
  bool allComplete = cfg.complete >= static_cast<std::int64_t>(clients);
  // Lists still on their way are counted too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cfg.stop = true;
  workers.stop();

  std::uint64_t lists = 0, errors = 0, registeredMsgs = 0;
  std::int64_t lastRegistered = t0, lastComplete = t0;
  for (auto& shard : shards)
  {
    lists += shard.lists;
    errors += shard.errors;
    registeredMsgs += shard.registeredMsgs;
    lastRegistered = std::max(lastRegistered, shard.lastRegistered);
    lastComplete = std::max(lastComplete, shard.lastComplete);
    EVP_MD_CTX_free(shard.md);
  }
  for (auto& w : cfg.wallets)
    EVP_PKEY_free(w.key);
  auto seconds = static_cast<double>(lastRegistered - t0) / 1e9;
  bool ok = allRegistered && errors == 0;
  result.flag("ok", ok).flag("all_lists_final", allComplete);
  result.integer("registered", static_cast<std::int64_t>(cfg.registered.load()));
  result.real("reg_s", seconds > 0 ? static_cast<double>(cfg.registered.load()) / seconds : 0);
  result.real("all_registered_ms", seconds * 1000);
  if (allComplete)
    result.real("final_lists_ms", static_cast<double>(lastComplete - t0) / 1e6);
  result.integer("complete", cfg.complete.load());
  result.integer("lists", static_cast<std::int64_t>(lists));
  result.integer("registered_msgs", static_cast<std::int64_t>(registeredMsgs));
  result.integer("errors", static_cast<std::int64_t>(errors));
  result.print();
  return ok ? 0 : 1;
}

} // namespace hub::load
