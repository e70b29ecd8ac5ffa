// The bytes one hub reads from another, on arbitrary input: presence and
// heartbeat records, roster records, relay and group frames and batches of
// them. Every decoder must answer without crashing, and what it accepts must
// survive being written again: the record written from a decoded one decodes
// to the same record, and a frame written from its decoded parts decodes to
// the same parts.
#include "cluster/wire.hpp"

#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using hub::fuzz::check;
namespace cluster = hub::cluster;

bool sameDevices(const std::vector<cluster::Device>& a, const std::vector<cluster::Device>& b)
{
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].role != b[i].role ||
        a[i].platform != b[i].platform || a[i].version != b[i].version || a[i].wallet != b[i].wallet ||
        a[i].since != b[i].since || a[i].at != b[i].at)
      return false;
  return true;
}

bool samePresence(const cluster::Presence& a, const cluster::Presence& b, bool withDevices)
{
  return a.kind == b.kind && a.node == b.node && a.inst == b.inst && a.seq == b.seq && a.wallet == b.wallet &&
         a.part == b.part && a.parts == b.parts && (!withDevices || sameDevices(a.devices, b.devices));
}

bool samePeer(const cluster::StoredPeer& a, const cluster::StoredPeer& b)
{
  const auto &p = a.peer, &q = b.peer;
  return a.wallet == b.wallet && p.ID == q.ID && p.Name == q.Name && p.Role == q.Role &&
         p.PublicKey == q.PublicKey && p.MeshIP == q.MeshIP && p.Endpoint == q.Endpoint &&
         p.LastSeen == q.LastSeen;
}

void presence(std::string_view bytes)
{
  auto p = cluster::decodePresence(bytes);
  if (p)
  {
    // Only a state record carries its devices, only state and sync a seq
    // and wallet; the rest is written whatever the kind.
    auto back = cluster::decodePresence(cluster::encodePresence(*p));
    check(back.has_value());
    cluster::Presence expect = *p;
    if (expect.kind != "state" && expect.kind != "sync")
      expect.seq = 0, expect.wallet.clear();
    if (expect.kind != "state" || expect.parts <= 1)
      expect.part = 0, expect.parts = 1;
    check(samePresence(*back, expect, expect.kind == "state"));
  }
}

void peer(std::string_view bytes)
{
  auto s = cluster::decodePeer(bytes);
  if (s)
  {
    auto back = cluster::decodePeer(cluster::encodePeer(s->wallet, s->peer));
    check(back.has_value() && samePeer(*back, *s));
  }
}

// A view the decoder hands back lies inside the input.
bool inside(std::string_view part, std::string_view whole)
{
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void frame(std::string_view bytes)
{
  if (auto r = cluster::decodeRelay(bytes))
  {
    check(inside(r->wallet, bytes) && inside(r->to, bytes) && inside(r->encoded, bytes));
    const std::string again = cluster::encodeRelay(r->wallet, r->to, r->encoded);
    auto back = cluster::decodeRelay(again);
    check(back && back->wallet == r->wallet && back->to == r->to && back->encoded == r->encoded);
  }
  if (auto g = cluster::decodeGroup(bytes))
  {
    check(inside(g->wallet, bytes) && inside(g->targets, bytes) && inside(g->encoded, bytes));
    std::vector<std::string> targets;
    for (std::string_view rest = g->targets; auto t = cluster::nextTarget(rest);)
      targets.emplace_back(*t);
    auto again = cluster::encodeGroup(g->wallet, targets, g->encoded);
    auto back = cluster::decodeGroup(again);
    check(back && back->wallet == g->wallet && back->encoded == g->encoded);
    std::vector<std::string> backTargets;
    for (std::string_view rest = back->targets; auto t = cluster::nextTarget(rest);)
      backTargets.emplace_back(*t);
    check(backTargets == targets);
  }
  if (!bytes.empty() && bytes[0] == 'B')
  {
    std::string_view rest = bytes.substr(1);
    std::string batch;
    std::vector<std::string_view> frames;
    while (auto f = cluster::nextBatched(rest))
    {
      check(inside(*f, bytes));
      frames.push_back(*f);
      cluster::appendToBatch(batch, *f);
      if (!f->starts_with('B'))
        frame(*f);
    }
    std::string_view again = batch.empty() ? batch : std::string_view(batch).substr(1);
    for (auto f : frames)
    {
      auto b = cluster::nextBatched(again);
      check(b && *b == f);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string_view bytes = hub::fuzz::inputText(data, size);
  presence(bytes);
  peer(bytes);
  frame(bytes);
  return 0;
}
