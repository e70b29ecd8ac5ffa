#include "metrics/exposition.hpp"

#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace hub::metrics;

// The value of the sample written exactly as `series` (name and labels).
std::optional<double> sample(const std::string& text, const std::string& series)
{
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(series + " ", 0) == 0)
      return std::stod(line.substr(series.size() + 1));
  return std::nullopt;
}

class ExpositionTest : public testing::Test
{
protected:
  std::atomic<int> clients{3};
  Exposition exposition{BuildInfo{"1.2.3", "abc123"}, {{"hub_test_clients", "Clients.", [this] {
                                                          return static_cast<double>(clients.load());
                                                        }}}};

  // What the counter shows in the exposition now (0 when absent).
  double now(const std::string& series)
  {
    auto v = sample(exposition.render(), series);
    EXPECT_TRUE(v) << series << " missing";
    return v.value_or(-1);
  }
};

TEST_F(ExpositionTest, BuildInfoAndStateGaugesAreReadAtEachScrape)
{
  const auto text = exposition.render();
  EXPECT_EQ(sample(text, R"(hub_build_info{commit="abc123",version="1.2.3"})"), 1);
  EXPECT_EQ(sample(text, "hub_test_clients"), 3);
  clients = 11;
  EXPECT_EQ(now("hub_test_clients"), 11);
  EXPECT_NE(text.find("# TYPE hub_build_info gauge"), std::string::npos);
}

// Each row: the counter a path adds to, and the series it must move.
TEST_F(ExpositionTest, CountersShowUnderTheirLabels)
{
  auto& m = get();
  struct Row
  {
    std::string series;
    std::function<void()> count;
    double by;
  };
  const std::vector<Row> rows{
      {R"(hub_signaling_messages_received_total{type="group"})",
       [&] { m.signaling.received[static_cast<std::size_t>(MessageType::Group)].add(2); }, 2},
      {R"(hub_signaling_messages_relayed_total{type="signal"})",
       [&] { m.signaling.relayed[static_cast<std::size_t>(RelayedType::Signal)].add(); }, 1},
      {"hub_signaling_send_queue_drops_total", [&] { m.signaling.sendQueueDrops.add(); }, 1},
      {R"(hub_walletauth_total{result="bad_signature"})",
       [&] { m.signaling.walletAuth[static_cast<std::size_t>(AuthResult::BadSignature)].add(); }, 1},
      {R"(hub_ws_handshake_refusals_total{status="405"})",
       [&] { m.http.handshakeRefusals[slotOf(handshakeStatuses, 405)].add(); }, 1},
      {R"(hub_turn_allocate_refusals_total{code="486"})",
       [&] { m.turn.allocateRefused[slotOf(turnCodes, 486)].add(); }, 1},
      {R"(hub_turn_allocate_refusals_total{code="other"})",
       [&] { m.turn.allocateRefused[slotOf(turnCodes, 499)].add(); }, 1},
      {R"(hub_turn_relayed_bytes_total{direction="to_client",transport="tcp"})",
       [&] { m.turn.relayed(TurnTransport::Tcp, Direction::ToClient, 1200); }, 1200},
      {R"(hub_turn_relayed_packets_total{direction="to_client",transport="tcp"})",
       [&] { m.turn.relayed(TurnTransport::Tcp, Direction::ToClient, 10); }, 1},
      {R"(hub_ai_requests_total{status="502"})", [&] { m.ai.requests[slotOf(aiStatuses, 502)].add(); }, 1},
      {"hub_anyone_cache_hits_total", [&] { m.anyone.cacheHits.add(3); }, 3},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.series);
    const double before = now(r.series);
    r.count();
    EXPECT_EQ(now(r.series), before + r.by);
  }
}

TEST_F(ExpositionTest, ConnectionsMoveBetweenProtocolsOnUpgrade)
{
  const std::string h1 = R"(hub_connections_open{protocol="http1"})";
  const std::string ws = R"(hub_connections_open{protocol="websocket"})";
  const std::string wsAccepted = R"(hub_connections_accepted_total{protocol="websocket"})";
  const double h1Before = now(h1), wsBefore = now(ws), acceptedBefore = now(wsAccepted);
  {
    OpenConnection conn(Protocol::Http1);
    EXPECT_EQ(now(h1), h1Before + 1);
    {
      UpgradedConnection upgraded;
      EXPECT_EQ(now(h1), h1Before);
      EXPECT_EQ(now(ws), wsBefore + 1);
    }
    EXPECT_EQ(now(h1), h1Before + 1);
    EXPECT_EQ(now(ws), wsBefore);
  }
  EXPECT_EQ(now(h1), h1Before);
  EXPECT_EQ(now(wsAccepted), acceptedBefore + 1);
}

TEST_F(ExpositionTest, UpstreamLatencyIsAHistogram)
{
  const std::string count = "hub_ai_upstream_seconds_count";
  const std::string fast = R"(hub_ai_upstream_seconds_bucket{le="0.25"})";
  const std::string inf = R"(hub_ai_upstream_seconds_bucket{le="+Inf"})";
  const double countBefore = now(count), fastBefore = now(fast), infBefore = now(inf);
  get().ai.upstreamSeconds.observe(200ms);
  get().ai.upstreamSeconds.observe(30s);
  EXPECT_EQ(now(count), countBefore + 2);
  EXPECT_EQ(now(fast), fastBefore + 1);
  EXPECT_EQ(now(inf), infBefore + 2);
  EXPECT_NE(exposition.render().find("# TYPE hub_ai_upstream_seconds histogram"), std::string::npos);
}

TEST_F(ExpositionTest, ProcessFiguresArePresent)
{
  const auto text = exposition.render();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_threads", "process_start_time_seconds"})
  {
    auto v = sample(text, name);
    ASSERT_TRUE(v) << name;
    EXPECT_GE(*v, 0) << name;
  }
  EXPECT_GT(*sample(text, "process_resident_memory_bytes"), 1 << 20);
}

} // namespace
