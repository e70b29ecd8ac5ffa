/*
 * Renders one scrape as Prometheus text. The constructor registers the build gauge and a gauge per
 * state figure, which live in the registry between scrapes. Under the mutex, render refreshes
 * those gauges, collects the registry, lets the sections and processFamilies fill a fresh
 * Families, converts each family with toPrometheus and serialises the lot.
 */
#include "metrics/exposition.hpp"

#include "metrics/build_info.hpp"
#include "metrics/process.hpp"

#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <limits>

namespace hub::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricType typeOf(Kind k)
{
  switch (k)
  {
  case Kind::Counter:
    return MetricType::Counter;
  case Kind::Gauge:
    return MetricType::Gauge;
  case Kind::Histogram:
    // Leaves the switch for the return below, which gives the function a value on every path.
    break;
  }
  return MetricType::Histogram;
}

MetricFamily toPrometheus(Family&& f)
{
  MetricFamily out{std::move(f.name), std::move(f.help), typeOf(f.kind), {}};
  if (f.kind == Kind::Histogram)
  {
    // A histogram family becomes one metric without labels; its samples are not looked at.
    const auto& snap = f.histogram;
    ClientMetric& m = out.metric.emplace_back();
    m.histogram.sample_count = snap.count;
    m.histogram.sample_sum = snap.sumSeconds;
    for (std::size_t i = 0; i < Histogram::bucketBounds.size(); ++i)
      m.histogram.bucket.push_back({snap.cumulative[i], Histogram::bucketBounds[i]});
    // The bounds' counts are already cumulative, as Prometheus expects, and the last bucket equals
    // the total. Observations of 0.2 s and 100 s give 0 at bound 0.1, 1 from 0.25 to 80, and 2
    // here.
    m.histogram.bucket.push_back({snap.count, std::numeric_limits<double>::infinity()});
    return out;
  }
  for (auto& s : f.samples)
  {
    ClientMetric& m = out.metric.emplace_back();
    for (auto& [name, value] : s.labels)
      m.label.push_back({std::move(name), std::move(value)});
    if (f.kind == Kind::Counter)
      m.counter.value = s.value;
    else
      m.gauge.value = s.value;
  }
  return out;
}

void processFamilies(Families& out, const std::filesystem::path& proc)
{
  auto f = readProcess(proc);
  if (!f)
    return;
  out.add("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", Kind::Counter)
      .sample(f->cpuSeconds);
  out.add("process_resident_memory_bytes", "Resident memory, in bytes.", Kind::Gauge)
      .sample(f->residentBytes);
  out.add("process_open_fds", "Open file descriptors.", Kind::Gauge).sample(f->openFds);
  // A limit of 0 is left out, as it would read as a real limit.
  if (f->maxFds > 0)
    out.add("process_max_fds", "The soft limit of open file descriptors.", Kind::Gauge).sample(f->maxFds);
  out.add("process_threads", "Threads of the process.", Kind::Gauge).sample(f->threads);
  out.add("process_start_time_seconds", "Start time since the Unix epoch, in seconds.", Kind::Gauge)
      .sample(f->startTimeSeconds);
}

} // namespace

BuildInfo thisBuild()
{
  return {std::string(buildVersion), std::string(buildCommit)};
}

Exposition::Exposition(BuildInfo build, std::vector<StateGauge> gauges, std::vector<Section> sections,
                       std::filesystem::path proc)
    : registry_(std::make_shared<prometheus::Registry>()), sections_(std::move(sections)),
      proc_(std::move(proc))
{
  prometheus::BuildGauge()
      .Name("hub_build_info")
      .Help("Always 1; the labels name the build.")
      .Register(*registry_)
      .Add({{"version", build.version}, {"commit", build.commit}})
      .Set(1);
  for (auto& g : gauges)
  {
    auto& gauge = prometheus::BuildGauge().Name(g.name).Help(g.help).Register(*registry_).Add({});
    // The registry owns the gauge and lives as long as this object, so the bare pointer stays
    // valid.
    state_.emplace_back(&gauge, std::move(g.read));
  }
}

Exposition::~Exposition() = default;

std::string Exposition::render()
{
  std::lock_guard lock(mu_);
  // Must come before Collect, which copies the values the gauges hold at that moment.
  for (auto& [gauge, read] : state_)
    gauge->Set(read());
  std::vector<MetricFamily> families = registry_->Collect();
  Families more;
  for (const auto& section : sections_)
    section(more);
  processFamilies(more, proc_);
  // The strings are moved out, as `more` is dropped after this scrape.
  for (auto& f : more.all())
    families.push_back(toPrometheus(std::move(f)));
  return prometheus::TextSerializer().Serialize(families);
}

} // namespace hub::metrics
