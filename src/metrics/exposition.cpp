#include "metrics/exposition.hpp"

#include "metrics/build_info.hpp"
#include "metrics/metrics.hpp"
#include "metrics/process.hpp"

#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <span>
#include <string_view>

namespace hub::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// One family, filled sample by sample.
class FamilyOf
{
public:
  // By index: later families may move this one.
  FamilyOf(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type)
      : out_(out), at_(out.size())
  {
    out.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
  }

  FamilyOf& sample(double v, std::vector<ClientMetric::Label> labels = {})
  {
    MetricFamily& f = out_[at_];
    ClientMetric& m = f.metric.emplace_back();
    m.label = std::move(labels);
    if (f.type == MetricType::Counter)
      m.counter.value = v;
    else
      m.gauge.value = v;
    return *this;
  }

private:
  std::vector<MetricFamily>& out_;
  std::size_t at_;
};

double num(std::uint64_t v)
{
  return static_cast<double>(v);
}
double num(std::int64_t v)
{
  return static_cast<double>(v);
}

template <std::size_t N>
void byCode(FamilyOf& f, const std::array<unsigned, N>& codes, std::span<const Counter> counts,
            std::string_view label)
{
  for (std::size_t i = 0; i < N; ++i)
    f.sample(num(counts[i].value()), {{std::string(label), std::to_string(codes[i])}});
  if (counts.size() > N)
    f.sample(num(counts[N].value()), {{std::string(label), "other"}});
}

void httpFamilies(std::vector<MetricFamily>& out, const Http& h)
{
  FamilyOf accepted(out, "hub_connections_accepted_total",
                    "Connections accepted, by protocol (a WebSocket is counted again when it upgrades).",
                    MetricType::Counter);
  FamilyOf open(out, "hub_connections_open", "Connections open now, by protocol.", MetricType::Gauge);
  for (std::size_t i = 0; i < protocolNames.size(); ++i)
  {
    accepted.sample(num(h.accepted[i].value()), {{"protocol", std::string(protocolNames[i])}});
    open.sample(num(h.open[i].value()), {{"protocol", std::string(protocolNames[i])}});
  }
  FamilyOf(out, "hub_tls_handshake_failures_total", "TLS handshakes that failed or timed out.",
           MetricType::Counter)
      .sample(num(h.tlsHandshakeFailures.value()));
  FamilyOf refusals(out, "hub_ws_handshake_refusals_total", "WebSocket handshakes refused, by HTTP status.",
                    MetricType::Counter);
  byCode(refusals, handshakeStatuses, h.handshakeRefusals, "status");
}

void signalingFamilies(std::vector<MetricFamily>& out, const Signaling& s)
{
  FamilyOf received(out, "hub_signaling_messages_received_total", "Signaling messages received, by type.",
                    MetricType::Counter);
  for (std::size_t i = 0; i < messageTypeNames.size(); ++i)
    received.sample(num(s.received[i].value()), {{"type", std::string(messageTypeNames[i])}});
  FamilyOf relayed(out, "hub_signaling_messages_relayed_total",
                   "Messages queued to another client, by type (a group message once per target).",
                   MetricType::Counter);
  for (std::size_t i = 0; i < relayedTypeNames.size(); ++i)
    relayed.sample(num(s.relayed[i].value()), {{"type", std::string(relayedTypeNames[i])}});
  FamilyOf(out, "hub_signaling_peer_offline_total", "\"peer-offline\" answers to data and signal messages.",
           MetricType::Counter)
      .sample(num(s.peerOffline.value()));
  FamilyOf(out, "hub_signaling_send_queue_drops_total", "Messages dropped at a full client send queue.",
           MetricType::Counter)
      .sample(num(s.sendQueueDrops.value()));
  FamilyOf auth(out, "hub_walletauth_total", "Wallet registrations and authentications, by result.",
                MetricType::Counter);
  for (std::size_t i = 0; i < authResultNames.size(); ++i)
    auth.sample(num(s.walletAuth[i].value()), {{"result", std::string(authResultNames[i])}});
  FamilyOf(out, "hub_mesh_enrollments_total", "Mesh enrollments, by result.", MetricType::Counter)
      .sample(num(s.meshEnrolled.value()), {{"result", "ok"}})
      .sample(num(s.meshRefused.value()), {{"result", "refused"}});
}

void turnFamilies(std::vector<MetricFamily>& out, const Turn& t)
{
  FamilyOf(out, "hub_turn_allocations", "Live TURN allocations.", MetricType::Gauge)
      .sample(num(t.allocations.value()));
  FamilyOf(out, "hub_turn_allocations_created_total", "TURN allocations made.", MetricType::Counter)
      .sample(num(t.allocationsCreated.value()));
  FamilyOf refused(out, "hub_turn_allocate_refusals_total",
                   "Allocate requests answered with an error, by STUN error code (401 is also the "
                   "challenge every client gets first).",
                   MetricType::Counter);
  byCode(refused, turnCodes, t.allocateRefused, "code");
  FamilyOf(out, "hub_turn_permissions_total", "TURN permissions installed.", MetricType::Counter)
      .sample(num(t.permissions.value()));
  FamilyOf(out, "hub_turn_channel_binds_total", "TURN channels bound.", MetricType::Counter)
      .sample(num(t.channelBinds.value()));
  FamilyOf(out, "hub_turn_peers_denied_total", "Permissions and channels refused by the peer policy.",
           MetricType::Counter)
      .sample(num(t.peersDenied.value()));
  FamilyOf(out, "hub_turn_binding_requests_total", "STUN Binding requests answered.", MetricType::Counter)
      .sample(num(t.bindingRequests.value()));
  FamilyOf(out, "hub_turn_tcp_refused_total",
           "TURN TCP connections refused (per-address cap or descriptor budget).", MetricType::Counter)
      .sample(num(t.tcpRefused.value()));
  FamilyOf conns(out, "hub_turn_connections_total", "TURN stream connections taken, by transport.",
                 MetricType::Counter);
  FamilyOf open(out, "hub_turn_connections", "Open TURN stream connections, by transport.",
                MetricType::Gauge);
  for (std::size_t ti = 1; ti < transportNames.size(); ++ti)
  {
    conns.sample(num(t.connectionsAccepted[ti].value()), {{"transport", std::string(transportNames[ti])}});
    open.sample(num(t.connectionsOpen[ti].value()), {{"transport", std::string(transportNames[ti])}});
  }
  FamilyOf by(out, "hub_turn_transport_allocations", "Live TURN allocations, by the client's transport.",
              MetricType::Gauge);
  for (std::size_t ti = 0; ti < transportNames.size(); ++ti)
    by.sample(num(t.allocationsBy[ti].value()), {{"transport", std::string(transportNames[ti])}});
  FamilyOf packets(out, "hub_turn_relayed_packets_total",
                   "Packets relayed, by the client's transport and direction.", MetricType::Counter);
  FamilyOf bytes(out, "hub_turn_relayed_bytes_total",
                 "Payload bytes relayed, by the client's transport and direction.", MetricType::Counter);
  for (std::size_t ti = 0; ti < transportNames.size(); ++ti)
    for (std::size_t di = 0; di < 2; ++di)
    {
      std::vector<ClientMetric::Label> labels{{"direction", std::string(directionNames[di])},
                                              {"transport", std::string(transportNames[ti])}};
      packets.sample(num(t.packets[ti][di].value()), labels);
      bytes.sample(num(t.bytes[ti][di].value()), labels);
    }
}

void aiFamilies(std::vector<MetricFamily>& out, const Ai& a)
{
  FamilyOf requests(out, "hub_ai_requests_total", "/ai requests, by the status answered.",
                    MetricType::Counter);
  byCode(requests, aiStatuses, a.requests, "status");
  auto& h = out.emplace_back(MetricFamily{"hub_ai_upstream_seconds",
                                          "Time of each Messages API call, retries counted separately.",
                                          MetricType::Histogram,
                                          {}});
  const auto snap = a.upstreamSeconds.snapshot();
  ClientMetric& m = h.metric.emplace_back();
  m.histogram.sample_count = snap.count;
  m.histogram.sample_sum = snap.sumSeconds;
  for (std::size_t i = 0; i < Histogram::bucketBounds.size(); ++i)
    m.histogram.bucket.push_back({snap.cumulative[i], Histogram::bucketBounds[i]});
  m.histogram.bucket.push_back({snap.count, std::numeric_limits<double>::infinity()});
  FamilyOf(out, "hub_ai_upstream_retries_total", "Messages API calls tried again.", MetricType::Counter)
      .sample(num(a.upstreamRetries.value()));
}

void anyoneFamilies(std::vector<MetricFamily>& out, const Anyone& a)
{
  FamilyOf(out, "hub_anyone_lookups_total", "Anyone status requests.", MetricType::Counter)
      .sample(num(a.lookups.value()));
  FamilyOf(out, "hub_anyone_cache_hits_total", "Anyone status requests answered from the cache.",
           MetricType::Counter)
      .sample(num(a.cacheHits.value()));
  FamilyOf(out, "hub_anyone_failures_total", "Anyone REST API calls that failed.", MetricType::Counter)
      .sample(num(a.failures.value()));
}

void clusterFamilies(std::vector<MetricFamily>& out, const Cluster& c)
{
  if (c.enabled.value() == 0)
    return;
  FamilyOf(out, "hub_cluster_connected", "1 while the connection to NATS is up.", MetricType::Gauge)
      .sample(num(c.connected.value()));
  FamilyOf(out, "hub_cluster_messages_total", "Messages exchanged with the other hubs over NATS.",
           MetricType::Counter)
      .sample(num(c.published.value()), {{"direction", "out"}})
      .sample(num(c.received.value()), {{"direction", "in"}});
  FamilyOf(out, "hub_cluster_reconnects_total", "Times the NATS connection came back after a loss.",
           MetricType::Counter)
      .sample(num(c.reconnects.value()));
  FamilyOf(out, "hub_cluster_hubs_dropped_total", "Other hubs dropped from the view after falling silent.",
           MetricType::Counter)
      .sample(num(c.hubsDropped.value()));
}

void processFamilies(std::vector<MetricFamily>& out, const std::filesystem::path& proc)
{
  auto f = readProcess(proc);
  if (!f)
    return;
  FamilyOf(out, "process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
           MetricType::Counter)
      .sample(f->cpuSeconds);
  FamilyOf(out, "process_resident_memory_bytes", "Resident memory, in bytes.", MetricType::Gauge)
      .sample(f->residentBytes);
  FamilyOf(out, "process_open_fds", "Open file descriptors.", MetricType::Gauge).sample(f->openFds);
  if (f->maxFds > 0)
    FamilyOf(out, "process_max_fds", "The soft limit of open file descriptors.", MetricType::Gauge)
        .sample(f->maxFds);
  FamilyOf(out, "process_threads", "Threads of the process.", MetricType::Gauge).sample(f->threads);
  FamilyOf(out, "process_start_time_seconds", "Start time since the Unix epoch, in seconds.",
           MetricType::Gauge)
      .sample(f->startTimeSeconds);
}

} // namespace

BuildInfo thisBuild()
{
  return {std::string(buildVersion), std::string(buildCommit)};
}

Exposition::Exposition(BuildInfo build, std::vector<StateGauge> gauges, std::filesystem::path proc)
    : registry_(std::make_shared<prometheus::Registry>()), proc_(std::move(proc))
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
    state_.emplace_back(&gauge, std::move(g.read));
  }
}

Exposition::~Exposition() = default;

std::string Exposition::render()
{
  std::lock_guard lock(mu_);
  for (auto& [gauge, read] : state_)
    gauge->Set(read());
  std::vector<MetricFamily> families = registry_->Collect();
  const Metrics& m = get();
  httpFamilies(families, m.http);
  signalingFamilies(families, m.signaling);
  turnFamilies(families, m.turn);
  aiFamilies(families, m.ai);
  anyoneFamilies(families, m.anyone);
  clusterFamilies(families, m.cluster);
  processFamilies(families, proc_);
  return prometheus::TextSerializer().Serialize(families);
}

} // namespace hub::metrics
