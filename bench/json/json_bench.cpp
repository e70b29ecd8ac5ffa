// Decoding the JSON bodies the hub reads besides signaling messages: the /ai
// request, an Anyone API reply, and the records hubs exchange.
//
//   ninja -C build bench_json && build/bench/bench_json
//
// Each runs a fixed number of iterations, so that an instruction count is
// comparable between builds:
//
//   valgrind --tool=callgrind --toggle-collect='*BM_DecodePresence*'
//     build/bench/bench_json --benchmark_filter=DecodePresence
//
// and the total divided by the iterations is the cost of one decoding;
// bench/json/callgrind.sh prints them all, signaling's decodeInbound too.
#include "ai/codec.hpp"
#include "anyone/codec.hpp"
#include "cluster/wire.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int iterations = 20000;

const std::string aiRequest =
    R"({"system":"You are terse.","messages":[{"role":"user","content":"What is the hub?"},)"
    R"({"role":"assistant","content":"A rendezvous server."},{"role":"user","content":"Say more, please."}],)"
    R"("maxTokens":512})";

const std::string relayReply =
    R"({"fingerprint":"9A3F1C2B4D5E6F708192A3B4C5D6E7F809A1B2C3","nickname":"hub relay",)"
    R"("running":true,"flags":["Fast","Running","Stable","Valid"],"consensus_weight":12345,)"
    R"("or_addresses":["203.0.113.7:9001"],"platform":"Anon 0.4.9 on Linux"})";

std::string stateRecord()
{
  hub::cluster::Presence p{
      "state", "hub-a", "0123456789abcdef", 42, "7Np41oeYqPefeNQEHSv1UDhYrehxin3NStELsSKCT4K2", {}};
  for (int i = 0; i < 8; ++i)
    p.devices.push_back({"device-" + std::to_string(i), "Living room " + std::to_string(i), "device", "linux",
                         "1.4.2", p.wallet, "2026-03-01T09:30:00Z", 1772357400123 + i});
  return hub::cluster::encodePresence(p);
}

const std::string heartbeat = hub::cluster::encodePresence({"hb", "hub-a", "0123456789abcdef", 0, "", {}});

const std::string peerRecord = hub::cluster::encodePeer(
    "7Np41oeYqPefeNQEHSv1UDhYrehxin3NStELsSKCT4K2",
    {"laptop", "Laptop", "device", "bXlQdWJsaWNLZXlGb3JXaXJlR3VhcmQxMjM0NTY3OA==", "100.100.0.7",
     "203.0.113.9:51820", 1772357400});

void BM_DecodeAIRequest(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(hub::ai::decodeAIRequest(aiRequest));
}
BENCHMARK(BM_DecodeAIRequest)->Iterations(iterations);

void BM_DecodeAnyoneRelay(benchmark::State& state)
{
  for (auto _ : state)
  {
    hub::anyone::RelayReply r;
    benchmark::DoNotOptimize(hub::anyone::fromJSON(relayReply, r));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeAnyoneRelay)->Iterations(iterations);

void BM_DecodePresence(benchmark::State& state)
{
  const std::string state8 = stateRecord();
  for (auto _ : state)
    benchmark::DoNotOptimize(hub::cluster::decodePresence(state8));
}
BENCHMARK(BM_DecodePresence)->Iterations(iterations);

void BM_DecodeHeartbeat(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(hub::cluster::decodePresence(heartbeat));
}
BENCHMARK(BM_DecodeHeartbeat)->Iterations(iterations);

void BM_DecodePeer(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(hub::cluster::decodePeer(peerRecord));
}
BENCHMARK(BM_DecodePeer)->Iterations(iterations);

} // namespace
