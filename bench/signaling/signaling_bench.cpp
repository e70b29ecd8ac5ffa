// Device-list fan-out and payload relaying.
//
//   ninja -C build bench_signaling && build/bench/bench_signaling
//
// Every heap allocation in this binary is counted, so the relay benchmarks
// report allocations per relayed message next to their rate.
#include "signaling/client.hpp"
#include "signaling/hub.hpp"
#include "signaling/message.hpp"

#include "common/logger.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

// The replacements below pair malloc with free themselves; once inlined, GCC
// sees only a new matched with a free and complains.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
  return operator new(n);
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete[](void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
  std::free(p);
}

namespace hub::signaling {

struct HubTestAccess
{
  static void file(Hub& h, const std::shared_ptr<Client>& c)
  {
    std::unique_lock lock(h.mu_);
    h.clients_[c->wallet][c->id] = c;
    ++h.count_;
  }
};

namespace {

void quietLog()
{
  static std::once_flag once;
  std::call_once(once, [] { common::setLogSink([](std::string_view) {}); });
}

struct Fleet
{
  std::shared_ptr<Hub> hub;
  std::vector<std::shared_ptr<Client>> clients;
};

Fleet makeFleet(int clients, int wallets)
{
  quietLog();
  Fleet f{*NewHub(false, nullptr), {}};
  for (int i = 0; i < clients; ++i)
  {
    auto c = std::make_shared<Client>(*f.hub);
    c->id = fmt::format("{:012x}", 0x5eed0000 + i);
    c->name = fmt::format("Device {}", i);
    c->role = "device";
    c->platform = "linux";
    c->version = "1.4.2";
    c->wallet = fmt::format("Wallet{:038d}", i % wallets);
    c->since = std::chrono::system_clock::now();
    c->authed = true;
    HubTestAccess::file(*f.hub, c);
    f.clients.push_back(std::move(c));
  }
  return f;
}

// One registry change as its wallet's clients see it: the list that follows it.
void BM_SendDeviceList(benchmark::State& state)
{
  const int clients = static_cast<int>(state.range(0));
  const int wallets = static_cast<int>(state.range(1));
  Fleet f = makeFleet(clients, wallets);
  for (auto _ : state)
  {
    f.hub->sendDeviceList(f.clients.front()->wallet);
    state.PauseTiming();
    for (auto& c : f.clients)
      c->drain();
    state.ResumeTiming();
  }
  state.counters["clients"] = clients;
  state.counters["wallets"] = wallets;
}
BENCHMARK(BM_SendDeviceList)->Args({10000, 1000})->Args({1000, 1})->Unit(benchmark::kMillisecond);

std::string signalMessage()
{
  // An SDP offer's shape: short lines, CRLF escapes, about 1 KiB.
  std::string sdp = "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
                    "a=group:BUNDLE 0\\r\\na=msid-semantic: WMS\\r\\n"
                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n";
  while (sdp.size() < 1000)
    sdp += "a=candidate:842163049 1 udp 1677729535 203.0.113.7 61231 typ srflx raddr 0.0.0.0 "
           "rport 0 generation 0\\r\\n";
  return R"({"type":"signal","to":"bbbbbbbbbbbb","data":{"type":"offer","sdp":")" + sdp + R"("}})";
}

struct Pair
{
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Client> a;
  std::shared_ptr<Client> b;
};

Pair makePair()
{
  quietLog();
  Pair p{*NewHub(false, nullptr), nullptr, nullptr};
  p.a = std::make_shared<Client>(*p.hub);
  p.b = std::make_shared<Client>(*p.hub);
  p.a->handle(*decodeInbound(R"({"type":"register","id":"aaaaaaaaaaaa","wallet":"W"})"));
  p.b->handle(*decodeInbound(R"({"type":"register","id":"bbbbbbbbbbbb","wallet":"W"})"));
  p.a->drain();
  p.b->drain();
  return p;
}

// What the read loop does for one signal message: decode, look up, encode,
// queue. The target's write loop is stood in for by a pop.
void BM_RelaySignal(benchmark::State& state)
{
  Pair p = makePair();
  const std::string text = signalMessage();
  const std::uint64_t before = allocations.load();
  for (auto _ : state)
  {
    auto m = decodeInbound(text);
    p.a->handle(*m);
    benchmark::DoNotOptimize(p.b->tryPop());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs_per_relay"] = static_cast<double>(allocations.load() - before) / n;
  state.counters["payload_bytes"] = static_cast<double>(text.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RelaySignal);

// The two halves apart: decoding alone, and handling a decoded message.
void BM_DecodeSignal(benchmark::State& state)
{
  const std::string text = signalMessage();
  const std::uint64_t before = allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(decodeInbound(text));
  state.counters["allocs"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSignal);

void BM_HandleSignal(benchmark::State& state)
{
  Pair p = makePair();
  const Inbound m = *decodeInbound(signalMessage());
  const std::uint64_t before = allocations.load();
  for (auto _ : state)
  {
    p.a->handle(m);
    benchmark::DoNotOptimize(p.b->tryPop());
  }
  state.counters["allocs"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleSignal);

// A realistic roster record: a WireGuard-sized key, an endpoint, a name.
std::string meshKey(std::size_t i)
{
  return fmt::format("{:043d}=", i);
}

// One enrolment in a wallet whose roster holds range(0) peers, as the hub
// handles it: enrol (a known key, so the roster keeps its size), encode the
// roster once, queue "enrolled" and "peers" to the wallet's clients. The
// hub also holds range(1) clients of other wallets; "sent_outside" counts
// what they were queued, and must stay 0.
void BM_EnrollInWallet(benchmark::State& state)
{
  const auto roster = static_cast<std::size_t>(state.range(0));
  const int others = static_cast<int>(state.range(1));
  constexpr int inWallet = 10;
  Fleet f = makeFleet(others, others);
  std::vector<std::shared_ptr<Client>> mine;
  for (int i = 0; i < inWallet; ++i)
  {
    auto c = std::make_shared<Client>(*f.hub);
    c->handle(*decodeInbound(
        fmt::format(R"({{"type":"register","id":"mine{}","name":"Laptop {}","wallet":"W"}})", i, i)));
    c->drain();
    mine.push_back(std::move(c));
  }
  std::vector<std::string> enrolls;
  for (std::size_t i = 0; i < roster; ++i)
    enrolls.push_back(fmt::format(R"({{"type":"enroll","publicKey":"{}","endpoint":"203.0.113.7:{}"}})",
                                  meshKey(i), 10000 + i));
  for (const auto& e : enrolls)
  {
    mine[0]->handle(*decodeInbound(e));
    for (auto& c : mine)
      c->drain();
  }
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    const Inbound m = *decodeInbound(enrolls[i]);
    i = (i + 1) % enrolls.size();
    state.ResumeTiming();
    mine[0]->handle(m);
    state.PauseTiming();
    for (auto& c : mine)
      for (const auto& out : c->drain())
        bytes += out->size();
    state.ResumeTiming();
  }
  std::size_t outside = 0;
  for (auto& c : f.clients)
    outside += c->drain().size();
  state.counters["roster"] = static_cast<double>(roster);
  state.counters["sent_outside"] = static_cast<double>(outside);
  state.counters["bytes_per_enrol"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrollInWallet)->Args({1000, 1000})->Unit(benchmark::kMicrosecond);

// The encodings an enrolment in a roster of range(0) makes: the roster
// encoded once and spliced into both messages, against each message
// encoding it whole (as the hub did before).
void BM_RosterEncoding(benchmark::State& state)
{
  std::vector<mesh::Peer> roster;
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i)
    roster.push_back({fmt::format("{:012x}", i), "Laptop", "device", meshKey(i),
                      fmt::format("100.100.{}.{}", (i + 1) / 256, (i + 1) % 256), "203.0.113.7:51820",
                      1797560513});
  const bool once = state.range(1) != 0;
  for (auto _ : state)
  {
    if (once)
    {
      const std::string array = encodePeerArray(roster);
      benchmark::DoNotOptimize(marshalEnrolled(roster[0], "100.100.0.0/16", array));
      benchmark::DoNotOptimize(marshalPeers(array));
    }
    else
    {
      benchmark::DoNotOptimize(marshal(Enrolled{roster[0], "100.100.0.0/16", roster}));
      benchmark::DoNotOptimize(marshal(PeersMsg{roster}));
    }
  }
  state.SetLabel(once ? "once, spliced" : "twice");
}
BENCHMARK(BM_RosterEncoding)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

// range(0) wallets, one registered client each, every one enrolling
// range(1) new keys through the hub: the enrolment rate of a hub full of
// small households.
void BM_EnrollManyWallets(benchmark::State& state)
{
  const int wallets = static_cast<int>(state.range(0));
  const auto each = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> enrolls;
  for (std::size_t i = 0; i < each; ++i)
    enrolls.push_back(
        fmt::format(R"({{"type":"enroll","publicKey":"{}","endpoint":"203.0.113.7:51820"}})", meshKey(i)));
  std::vector<Inbound> decoded;
  for (const auto& e : enrolls)
    decoded.push_back(*decodeInbound(e));
  for (auto _ : state)
  {
    state.PauseTiming();
    Fleet f = makeFleet(wallets, wallets);
    state.ResumeTiming();
    for (auto& c : f.clients)
      for (const auto& m : decoded)
      {
        c->handle(m);
        c->drain();
      }
    state.PauseTiming();
    f = Fleet{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * wallets * static_cast<std::int64_t>(each));
}
BENCHMARK(BM_EnrollManyWallets)->Args({10000, 10})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace hub::signaling
