/*
 * Exports the signaling counters as labelled metric families. A namespace-scope reference makes
 * the first call to counters() during static initialisation, and writeCounters reads the same
 * counters on each call, adding one family after another to the caller's collection. Values are
 * read one at a time, so counts that change meanwhile need not agree across families.
 */
#include "signaling/counters.hpp"

namespace hub::signaling {

// Built at start-up, so that a count past maxThreadCounters aborts at once.
[[maybe_unused]] static const Counters& built = counters();

void writeCounters(metrics::Families& out)
{
  const Counters& c = counters();
  auto received = out.add("hub_signaling_messages_received_total", "Signaling messages received, by type.",
                          metrics::Kind::Counter);
  // The name table sets both the bound and the label, so its order must match the indexes used
  // when counting; a reordered entry would report under the wrong type.
  for (std::size_t i = 0; i < messageTypeNames.size(); ++i)
    received.sample(metrics::num(c.received[i].value()), {{"type", std::string(messageTypeNames[i])}});
  auto relayed = out.add("hub_signaling_messages_relayed_total",
                         "Messages queued to another client, by type (a group message once per target).",
                         metrics::Kind::Counter);
  for (std::size_t i = 0; i < relayedTypeNames.size(); ++i)
    relayed.sample(metrics::num(c.relayed[i].value()), {{"type", std::string(relayedTypeNames[i])}});
  out.single("hub_signaling_peer_offline_total", "\"peer-offline\" answers to data and signal messages.",
             metrics::Kind::Counter, c.peerOffline);
  out.single("hub_signaling_send_queue_drops_total", "Messages dropped at a full client send queue.",
             metrics::Kind::Counter, c.sendQueueDrops);
  auto auth = out.add("hub_walletauth_total", "Wallet registrations and authentications, by result.",
                      metrics::Kind::Counter);
  for (std::size_t i = 0; i < authResultNames.size(); ++i)
    auth.sample(metrics::num(c.walletAuth[i].value()), {{"result", std::string(authResultNames[i])}});
  // Both outcomes are samples of one family, told apart by the result label, so they can be
  // summed.
  out.add("hub_mesh_enrollments_total", "Mesh enrollments, by result.", metrics::Kind::Counter)
      .sample(metrics::num(c.meshEnrolled.value()), {{"result", "ok"}})
      .sample(metrics::num(c.meshRefused.value()), {{"result", "refused"}});
}

} // namespace hub::signaling
