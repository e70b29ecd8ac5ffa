// hub_load: drives a signaling server (the hub or a baseline relay) over
// WebSocket and prints one JSON line per result.
//
//   hub_load relay --url ws://127.0.0.1:6001/ws [--pairs 50] [--window 8] [--size 100] [--one-wallet]
//                  [--type signal|data] [--duration 3] [--warmup 0.5] [--threads 1]
//   hub_load rate  --url ... [--rate 10000] [--pairs 50] [--size 100] [--duration 3]
//   hub_load storm --url ... [--clients 500] [--wallet-size 10] [--no-auth] [--sources 16]
//                  [--timeout-ms 30000]
//   hub_load idle  --url ... --pid <server pid> [--clients 1000] [--sources 8] [--procs N]
//
// relay, rate and storm take --url2 too: every second client (the partner
// of a pair, half of each wallet) then connects there, another hub of the
// same cluster.
//
// relay, rate and idle expect a server that registers without a wallet
// challenge (the hub with --no-wallet-auth); storm answers the challenge
// unless --no-auth is given.
#include "common.hpp"

#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <string_view>

int main(int argc, char** argv)
{
  using namespace hub::load;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2)
  {
    fmt::print(stderr, "usage: hub_load relay|rate|storm|idle [--option value]...\n");
    return 2;
  }
  Options options;
  if (!options.parse(argc, argv, 2))
    return 2;
  std::string_view scenario = argv[1];
  try
  {
    if (scenario == "relay")
      return runRelay(options, false);
    if (scenario == "rate")
      return runRelay(options, true);
    if (scenario == "storm")
      return runStorm(options);
    if (scenario == "idle")
      return runIdle(options);
  }
  catch (const std::exception& e)
  {
    fmt::print(stderr, "hub_load: {}\n", e.what());
    return 1;
  }
  fmt::print(stderr, "hub_load: unknown scenario {}\n", scenario);
  return 2;
}
