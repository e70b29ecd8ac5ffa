#pragma once
// The Prometheus text exposition of the features' counters (the sections
// the app hands it), the hub's state gauges, the process figures and the
// build. Built with prometheus-cpp only when a
// scrape asks; nothing here runs on the hub's own paths.

#include "metrics/families.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace prometheus {
class Gauge;
class Registry;
template <typename T> class Family;
} // namespace prometheus

namespace hub::metrics {

/// A figure the hub's state holds (registered clients, mesh addresses
/// left), read at each scrape. `read` is called on the scraping thread and
/// must be safe from any thread.
struct StateGauge
{
  std::string name; // a valid metric name, e.g. "hub_signaling_clients"
  std::string help;
  std::function<double()> read;
};

/// The version and commit the binary was built from.
struct BuildInfo
{
  std::string version;
  std::string commit;
};

/// What this build reports: the HUB_VERSION the build was configured with
/// and the source's commit at build time ("unknown" outside a checkout).
BuildInfo thisBuild();

/// The content type of render()'s text.
inline constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

/// Threads: render() may be called from any thread; calls are serialised.
class Exposition
{
public:
  /// The build and the state gauges come first, then each section's
  /// families in the order given, then the process figures.
  Exposition(BuildInfo build, std::vector<StateGauge> gauges, std::vector<Section> sections,
             std::filesystem::path proc = "/proc");
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  /// Every family, in the Prometheus text format 0.0.4. Process figures
  /// that cannot be read are left out rather than failing the scrape.
  std::string render();

private:
  std::mutex mu_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::vector<std::pair<prometheus::Gauge*, std::function<double()>>> state_;
  std::vector<Section> sections_;
  std::filesystem::path proc_;
};

} // namespace hub::metrics
