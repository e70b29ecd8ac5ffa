/*
 * Moves the hub's counters by hand and reads them back from the rendered metrics text, which ties
 * each counter slot tried here to the series name and labels it must appear under. The counters
 * are reached through free functions such as signaling::counters(), while the exposition gathers
 * them through app::counterSections(). They are shared beyond a single test, so the numeric checks
 * compare with a reading taken earlier and do not expect absolute values.
 */
#include "app/metrics_route.hpp"

#include "ai/counters.hpp"
#include "anyone/counters.hpp"
#include "http/counters.hpp"
#include "metrics/exposition.hpp"
#include "signaling/counters.hpp"
#include "turn/counters.hpp"

#include "support/exposition_sample.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace hub;
using metrics::slotOf;

class HubExposition : public testing::Test
{
protected:
  metrics::Exposition exposition{metrics::BuildInfo{"1.2.3", "abc123"}, {}, app::counterSections()};

  // Renders the full exposition again on each call, so a reading reflects the changes made just
  // before it.
  double now(const std::string& series) { return test::present(exposition.render(), series); }
};

// Each row: the counter a path adds to, and the series it must move.
TEST_F(HubExposition, CountersShowUnderTheirLabels)
{
  struct Row
  {
    std::string series;
    std::function<void()> count;
    // How far the series must rise, which is not always the number handed to the counter.
    double by;
  };
  // Where slotOf picks the slot, an unlisted code falls into the catch-all: 499 must move
  // code="other". The two relayed() rows differ in what they watch: one call with 1200 raises the
  // bytes series by 1200, while one call with 10 raises the packets series by 1.
  const std::vector<Row> rows{
      {R"(hub_signaling_messages_received_total{type="group"})",
       [&] {
         signaling::counters().received[static_cast<std::size_t>(signaling::MessageType::Group)].add(2);
       },
       2},
      {R"(hub_signaling_messages_relayed_total{type="signal"})",
       [&] { signaling::counters().relayed[static_cast<std::size_t>(signaling::RelayedType::Signal)].add(); },
       1},
      {"hub_signaling_send_queue_drops_total", [&] { signaling::counters().sendQueueDrops.add(); }, 1},
      {R"(hub_walletauth_total{result="bad_signature"})",
       [&] {
         signaling::counters()
             .walletAuth[static_cast<std::size_t>(signaling::AuthResult::BadSignature)]
             .add();
       },
       1},
      {R"(hub_ws_handshake_refusals_total{status="405"})",
       [&] { http::counters().handshakeRefusals[slotOf(http::handshakeStatuses, 405)].add(); }, 1},
      {R"(hub_turn_allocate_refusals_total{code="486"})",
       [&] { turn::counters().allocateRefused[slotOf(turn::turnCodes, 486)].add(); }, 1},
      {R"(hub_turn_allocate_refusals_total{code="other"})",
       [&] { turn::counters().allocateRefused[slotOf(turn::turnCodes, 499)].add(); }, 1},
      {R"(hub_turn_relayed_bytes_total{direction="to_client",transport="tcp"})",
       [&] { turn::counters().relayed(turn::TurnTransport::Tcp, turn::Direction::ToClient, 1200); }, 1200},
      {R"(hub_turn_relayed_packets_total{direction="to_client",transport="tcp"})",
       [&] { turn::counters().relayed(turn::TurnTransport::Tcp, turn::Direction::ToClient, 10); }, 1},
      {R"(hub_ai_requests_total{status="502"})",
       [&] { ai::counters().requests[slotOf(ai::aiStatuses, 502)].add(); }, 1},
      {"hub_anyone_cache_hits_total", [&] { anyone::counters().cacheHits.add(3); }, 3},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.series);
    // Must be read before count() runs, because earlier tests may already have moved the same
    // series.
    const double before = now(r.series);
    r.count();
    EXPECT_EQ(now(r.series), before + r.by);
  }
}

TEST_F(HubExposition, ConnectionsMoveBetweenProtocolsOnUpgrade)
{
  const std::string h1 = R"(hub_connections_open{protocol="http1"})";
  const std::string ws = R"(hub_connections_open{protocol="websocket"})";
  const std::string wsAccepted = R"(hub_connections_accepted_total{protocol="websocket"})";
  const double h1Before = now(h1), wsBefore = now(ws), acceptedBefore = now(wsAccepted);
  {
    http::OpenConnection conn(http::Protocol::Http1);
    EXPECT_EQ(now(h1), h1Before + 1);
    {
      // The upgrade takes the connection out of http1 and into websocket, so it is never counted
      // under both. The inner block ends first, and destroying the upgrade hands the connection
      // back to http1.
      http::UpgradedConnection upgraded;
      EXPECT_EQ(now(h1), h1Before);
      EXPECT_EQ(now(ws), wsBefore + 1);
    }
    EXPECT_EQ(now(h1), h1Before + 1);
    EXPECT_EQ(now(ws), wsBefore);
  }
  EXPECT_EQ(now(h1), h1Before);
  // The accepted total keeps its increase after both objects are gone, unlike the open gauges.
  EXPECT_EQ(now(wsAccepted), acceptedBefore + 1);
}

TEST_F(HubExposition, UpstreamLatencyIsAHistogram)
{
  const std::string count = "hub_ai_upstream_seconds_count";
  const std::string fast = R"(hub_ai_upstream_seconds_bucket{le="0.25"})";
  const std::string inf = R"(hub_ai_upstream_seconds_bucket{le="+Inf"})";
  const double countBefore = now(count), fastBefore = now(fast), infBefore = now(inf);
  // Buckets are cumulative: 200ms is 0.2 s and lands in both le="0.25" and le="+Inf", while 30s
  // reaches only the latter of these two. Hence the rises of 1 and 2.
  ai::counters().upstreamSeconds.observe(200ms);
  ai::counters().upstreamSeconds.observe(30s);
  EXPECT_EQ(now(count), countBefore + 2);
  EXPECT_EQ(now(fast), fastBefore + 1);
  EXPECT_EQ(now(inf), infBefore + 2);
  EXPECT_NE(exposition.render().find("# TYPE hub_ai_upstream_seconds histogram"), std::string::npos);
}

} // namespace
