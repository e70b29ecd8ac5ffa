#include "signaling/counters.hpp"

namespace hub::signaling {

Counters& counters() noexcept
{
  // Built during static initialisation, before any thread counts, and never
  // destroyed: threads that outlive main() may still count.
  static Counters* c = new Counters;
  return *c;
}

namespace {
// Forces construction at start-up, so the ThreadCounters take their
// indexes in one go and a count past maxThreadCounters aborts at once.
[[maybe_unused]] const Counters& built = counters();
} // namespace

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  auto received = out.add("hub_signaling_messages_received_total", "Signaling messages received, by type.",
                          metrics::Kind::Counter);
  for (std::size_t i = 0; i < messageTypeNames.size(); ++i)
    received.sample(metrics::num(c.received[i].value()), {{"type", std::string(messageTypeNames[i])}});
  auto relayed = out.add("hub_signaling_messages_relayed_total",
                         "Messages queued to another client, by type (a group message once per target).",
                         metrics::Kind::Counter);
  for (std::size_t i = 0; i < relayedTypeNames.size(); ++i)
    relayed.sample(metrics::num(c.relayed[i].value()), {{"type", std::string(relayedTypeNames[i])}});
  out.add("hub_signaling_peer_offline_total", "\"peer-offline\" answers to data and signal messages.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.peerOffline.value()));
  out.add("hub_signaling_send_queue_drops_total", "Messages dropped at a full client send queue.",
          metrics::Kind::Counter)
      .sample(metrics::num(c.sendQueueDrops.value()));
  auto auth = out.add("hub_walletauth_total", "Wallet registrations and authentications, by result.",
                      metrics::Kind::Counter);
  for (std::size_t i = 0; i < authResultNames.size(); ++i)
    auth.sample(metrics::num(c.walletAuth[i].value()), {{"result", std::string(authResultNames[i])}});
  out.add("hub_mesh_enrollments_total", "Mesh enrollments, by result.", metrics::Kind::Counter)
      .sample(metrics::num(c.meshEnrolled.value()), {{"result", "ok"}})
      .sample(metrics::num(c.meshRefused.value()), {{"result", "refused"}});
}

} // namespace hub::signaling
