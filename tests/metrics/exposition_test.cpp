/*
 * Checks the text that an Exposition renders from values the fixture owns: a state gauge read
 * through a callback, counters split by status code and a histogram. Tests change those values,
 * render and look up single series in the text, so a render has to read them afresh. The order of
 * the families and the process figures are checked in the same kind of text.
 */
#include "metrics/exposition.hpp"

#include "support/exposition_sample.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace hub::metrics;

using hub::test::sample;

class ExpositionTest : public testing::Test
{
protected:
  std::atomic<int> clients{3};
  // One counter for each of the two codes given to byCode, and a last one for all other codes.
  Counter refusals[3];
  Histogram latency;
  // Declared last because its callbacks hold this and read the members above when it renders.
  Exposition exposition{
      BuildInfo{"1.2.3", "abc123"},
      {{"hub_test_clients", "Clients.", [this] { return static_cast<double>(clients.load()); }}},
      {[this](Families& out) {
         auto f = out.add("hub_test_refusals_total", "Refusals.", Kind::Counter);
         byCode(f, std::array<unsigned, 2>{400, 503}, refusals, "status");
       },
       [this](Families& out) { out.histogram("hub_test_seconds", "Latency.", latency); }}};

  double now(const std::string& series) { return hub::test::present(exposition.render(), series); }
};

TEST_F(ExpositionTest, BuildInfoAndStateGaugesAreReadAtEachScrape)
{
  const auto text = exposition.render();
  EXPECT_EQ(sample(text, R"(hub_build_info{commit="abc123",version="1.2.3"})"), 1);
  EXPECT_EQ(sample(text, "hub_test_clients"), 3);
  // The text above is a finished copy, so only a new render can show 11.
  clients = 11;
  EXPECT_EQ(now("hub_test_clients"), 11);
  EXPECT_NE(text.find("# TYPE hub_build_info gauge"), std::string::npos);
}

// Each row: the counter a path adds to, and the series it must move.
// A feature's families come after the state gauges, in the order of the
// sections, each code under its label and the rest as "other"; the process
// figures come last.
TEST_F(ExpositionTest, SectionsKeepTheirOrderLabelsAndKinds)
{
  refusals[1].add(2);
  refusals[2].add(5);
  latency.observe(200ms);
  latency.observe(30s);
  const auto text = exposition.render();
  // An untouched counter is still printed, as 0.
  EXPECT_EQ(sample(text, R"(hub_test_refusals_total{status="400"})"), 0);
  EXPECT_EQ(sample(text, R"(hub_test_refusals_total{status="503"})"), 2);
  EXPECT_EQ(sample(text, R"(hub_test_refusals_total{status="other"})"), 5);
  EXPECT_EQ(sample(text, R"(hub_test_seconds_bucket{le="0.25"})"), 1);
  EXPECT_EQ(sample(text, R"(hub_test_seconds_bucket{le="+Inf"})"), 2);
  EXPECT_EQ(sample(text, "hub_test_seconds_count"), 2);
  // For a missing heading find returns npos, the largest value, so the last comparison would pass
  // without the process heading; the check after the comparisons rules that out.
  const auto at = [&](const char* s) { return text.find(s); };
  EXPECT_LT(at("# TYPE hub_test_clients gauge"), at("# TYPE hub_test_refusals_total counter"));
  EXPECT_LT(at("# TYPE hub_test_refusals_total counter"), at("# TYPE hub_test_seconds histogram"));
  EXPECT_LT(at("# TYPE hub_test_seconds histogram"), at("# TYPE process_threads gauge"));
  EXPECT_NE(at("# TYPE process_threads gauge"), std::string::npos);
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
  // More than 1 MiB, which a count of pages instead of bytes would hardly reach.
  EXPECT_GT(*sample(text, "process_resident_memory_bytes"), 1 << 20);
}

} // namespace
