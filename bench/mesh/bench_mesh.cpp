#include "mesh/coordinator.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>

#include <string>
#include <vector>

using hub::mesh::Coordinator;
using hub::mesh::NewCoordinator;

namespace {

std::vector<std::string> keys(std::size_t n)
{
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back("pk-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef");
  return out;
}

// New keys: a fresh /16 is filled in batches, so every Enroll allocates.
void BM_EnrollNewKey(benchmark::State& state)
{
  const auto ks = keys(65535);
  std::unique_ptr<Coordinator> c;
  std::size_t i = ks.size();
  for (auto _ : state)
  {
    if (i == ks.size())
    {
      state.PauseTiming();
      c = std::move(*NewCoordinator("100.100.0.0/16"));
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(c->Enroll("W", "id", "name", "role", ks[i++], "203.0.113.7:51820"));
  }
}
BENCHMARK(BM_EnrollNewKey);

// Known keys: the roster holds range(0) peers and they enrol again.
void BM_EnrollKnownKey(benchmark::State& state)
{
  const auto ks = keys(static_cast<std::size_t>(state.range(0)));
  auto c = std::move(*NewCoordinator("100.100.0.0/16"));
  for (const auto& k : ks)
    (void)c->Enroll("W", "id", "name", "role", k, "");
  std::size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(c->Enroll("W", "id", "name", "role", ks[i], ""));
    if (++i == ks.size())
      i = 0;
  }
}
BENCHMARK(BM_EnrollKnownKey)->Arg(16)->Arg(65535);

// Filling the whole /16 and one failure past it, timed as one piece.
void BM_ExhaustSlash16(benchmark::State& state)
{
  const auto ks = keys(65536);
  for (auto _ : state)
  {
    auto c = std::move(*NewCoordinator("100.100.0.0/16"));
    for (const auto& k : ks)
      benchmark::DoNotOptimize(c->Enroll("W", "id", "", "", k, ""));
  }
}
BENCHMARK(BM_ExhaustSlash16)->Unit(benchmark::kMillisecond);

// Many small overlays: range(0) wallets of range(1) peers each, enrolled
// wallet by wallet, the way a fleet of households fills a hub. Reports the
// enrolment rate and the heap each record costs, its wallet's share of the
// overlay included.
void BM_ManyWallets(benchmark::State& state)
{
  const auto wallets = static_cast<std::size_t>(state.range(0));
  const auto each = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> names;
  for (std::size_t w = 0; w < wallets; ++w)
    names.push_back(fmt::format("Wallet{:038d}", w));
  const auto ks = keys(each);
  double bytesPerRecord = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    const auto before = mallinfo2().uordblks;
    auto c = std::move(*NewCoordinator("100.100.0.0/16"));
    state.ResumeTiming();
    for (const auto& w : names)
      for (const auto& k : ks)
        benchmark::DoNotOptimize(c->Enroll(w, "0123456789ab", "Device", "device", k, "203.0.113.7:51820"));
    state.PauseTiming();
    bytesPerRecord = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(wallets * each);
    c.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(wallets * each));
  state.counters["bytes_per_record"] = bytesPerRecord;
}
BENCHMARK(BM_ManyWallets)->Args({10000, 10})->Unit(benchmark::kMillisecond);

} // namespace
