// The registry and routing under a script of operations from up to 8 clients
// in 3 wallets: register (with a small set of identifiers, so replacements
// happen), every message type, slow readers that drain only now and then,
// and disconnects. A model of who should be registered is kept beside the
// hub, and after every step the hub must agree with it:
//  - the registry holds exactly the clients that registered and neither left
//    nor were replaced;
//  - no client ever reads a message that came from another wallet;
//  - the last list a client reads is its wallet's registry at that moment,
//    and no list names a device of another wallet;
//  - no roster crosses wallets: every roster a client reads ("peers" or
//    "enrolled") holds only keys its wallet enrolled, and the last one a
//    registered client reads is its wallet's roster at that moment, each key
//    with the identifier that enrolled it last there;
//  - each wallet's roster is exactly what its clients enrolled, the same key
//    in two wallets being two records, and its addresses run from
//    100.100.0.1 with none twice;
//  - a queue never holds more than its bound (the ring, one waiting list
//    and one waiting roster);
//  - with a link to one other hub (a fake that runs its queued presence
//    work only when the script says so, as the real link's worker would):
//    lists show exactly the local clients and what the link last told the
//    hub, and once the link has caught up, every wallet with a client here
//    shows the other hub's devices of it, however joins, leaves and the
//    link's work interleaved.
#include "cluster/link.hpp"
#include "common/logger.hpp"
#include "signaling/client.hpp"
#include "signaling/hub.hpp"
#include "signaling/message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

using namespace hub::signaling;
namespace json = boost::json;

constexpr std::size_t slotCount = 8;
constexpr std::array<const char*, 3> walletNames{"WalletA", "WalletB", "WalletC"};
constexpr std::array<const char*, 4> deviceIDs{"d0", "d1", "d2", "d3"};
constexpr std::array<const char*, 2> remoteIDs{"r0", "r1"};

[[noreturn]] void fail(const std::string& what)
{
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

struct Slot
{
  std::shared_ptr<Client> client;
  // The wallet the client last registered in, or empty before that.
  std::string wallet;
};

class Script
{
public:
  Script(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool more() const { return p_ < end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// One other hub ("m-1") behind a link whose presence work waits in a queue
// until step() runs it, as the real link's worker thread does: follow a
// wallet when it has a client here (and learn the other hub's devices of
// it), drop it when none is left. The mesh is the single-process one.
class FakeLink final : public hub::cluster::Link
{
public:
  FakeLink() : local_(*hub::cluster::NewLocal("100.100.0.0/16")) {}

  void start(hub::cluster::Handlers h) override { handlers_ = std::move(h); }
  void walletChanged(const std::string& wallet) override { pending_.push_back(wallet); }
  bool send(const std::string&, const std::string&, const std::string&, Message) override { return true; }
  bool sendGroup(const std::string&, const std::string&, const std::vector<std::string>&,
                 const Message&) override
  {
    return true;
  }
  void enroll(hub::cluster::Enrolment e, hub::cluster::EnrollDone done) override
  {
    local_->enroll(std::move(e), std::move(done));
  }
  hub::mesh::Roster peers(const std::string& wallet) const override { return local_->peers(wallet); }
  const std::string& cidr() const override { return local_->cidr(); }
  std::size_t peerCount() const override { return local_->peerCount(); }
  double addressesLeft() const override { return local_->addressesLeft(); }
  const std::string& self() const override { return self_; }
  void leave() override {}

  // The worker runs its next piece of presence work.
  void step()
  {
    if (pending_.empty())
      return;
    const std::string wallet = pending_.front();
    pending_.pop_front();
    const bool none = handlers_.localDevices(wallet).empty();
    if (!none && !followed_.contains(wallet))
    {
      followed_.insert(wallet);
      tell(wallet); // the answer to its sync
    }
    else if (none && followed_.erase(wallet) > 0)
    {
      told_.erase(wallet);
      handlers_.walletDropped(wallet);
    }
  }

  // The other hub's devices of `wallet` are now `ids`.
  void remoteChange(const std::string& wallet, std::set<std::string> ids)
  {
    there_[wallet] = std::move(ids);
    if (followed_.contains(wallet))
      tell(wallet);
  }

  bool idle() const { return pending_.empty(); }
  // What the hub was last told of `wallet`.
  const std::set<std::string>& told(const std::string& wallet) { return told_[wallet]; }
  const std::set<std::string>& there(const std::string& wallet) { return there_[wallet]; }

private:
  void tell(const std::string& wallet)
  {
    std::vector<hub::cluster::Device> devices;
    for (const auto& id : there_[wallet])
      devices.push_back({id, id, "device", "", "", wallet, "", 1});
    told_[wallet] = there_[wallet];
    handlers_.remoteDevices(wallet, "m-1", std::move(devices));
  }

  std::unique_ptr<hub::cluster::Local> local_;
  hub::cluster::Handlers handlers_;
  std::deque<std::string> pending_;
  std::set<std::string> followed_;
  std::map<std::string, std::set<std::string>> there_, told_;
  const std::string self_ = "m-0";
};

class World
{
public:
  // ICE tasks go to an executor that is polled, not to a thread of the
  // hub's own: a thread per input would cost more than the input.
  explicit World(boost::asio::io_context& ioc)
      : link_(std::make_shared<FakeLink>()), hub_(*NewHub(false, nullptr, ioc.get_executor(), link_))
  {}

  void step(Script& s)
  {
    const std::uint8_t op = s.byte();
    Slot& slot = slots_[s.byte() % slotCount];
    switch (op % 11)
    {
    case 0: // a fresh connection in this slot, the old one gone
      disconnect(slot);
      slot.client = std::make_shared<Client>(*hub_);
      break;
    case 1: // register, maybe over an earlier registration
      if (!slot.client)
        break;
      {
        // What was queued belongs to the wallet the client is leaving.
        readAll(slot);
        const char* wallet = walletNames[s.byte() % walletNames.size()];
        const char* id = deviceIDs[s.byte() % deviceIDs.size()];
        feed(slot, json::serialize(
                       json::object{{"type", "register"}, {"id", id}, {"wallet", wallet}, {"name", id}}));
        slot.wallet = wallet;
        model_.erase(owner(slot));
        // The newer registration wins; the older client is closed.
        auto& holder = model_[{wallet, id}];
        holder = slot.client.get();
      }
      break;
    case 2: // signal or data to an identifier of the sender's choice
    case 3:
      if (slot.client)
        feed(slot, json::serialize(json::object{{"type", op % 9 == 2 ? "signal" : "data"},
                                                {"to", deviceIDs[s.byte() % deviceIDs.size()]},
                                                {"data", tag(slot)}}));
      break;
    case 4: // group to a subset
      if (slot.client)
      {
        json::array targets;
        const std::uint8_t mask = s.byte();
        for (std::size_t i = 0; i < deviceIDs.size(); ++i)
          if (mask & (1u << i))
            targets.emplace_back(deviceIDs[i]);
        feed(slot,
             json::serialize(json::object{{"type", "group"}, {"targets", targets}, {"data", tag(slot)}}));
      }
      break;
    case 5: // list or enroll
      if (slot.client)
      {
        if (s.byte() & 1)
        {
          feed(slot, R"({"type":"list"})");
          break;
        }
        const std::string key = "k" + std::to_string(s.byte() % 16);
        noteEnrolment(slot, key);
        feed(slot, R"({"type":"enroll","publicKey":")" + key + R"("})");
      }
      break;
    case 6:
      disconnect(slot);
      break;
    case 7: // the slow reader finally reads
      readAll(slot);
      break;
    case 9: // the link's worker catches up a little
      for (std::size_t n = s.byte() % 4 + 1; n > 0; --n)
        link_->step();
      break;
    case 10: // the other hub's devices of a wallet change (its own identifiers)
    {
      const char* wallet = walletNames[s.byte() % walletNames.size()];
      const std::uint8_t mask = s.byte();
      std::set<std::string> ids;
      for (std::size_t i = 0; i < remoteIDs.size(); ++i)
        if (mask & (1u << i))
          ids.insert(remoteIDs[i]);
      link_->remoteChange(wallet, std::move(ids));
    }
    break;
    default: // whatever bytes follow, as one message
      if (slot.client)
      {
        std::string raw;
        for (std::size_t n = s.byte() % 32; n > 0 && s.more(); --n)
          raw.push_back(static_cast<char>(s.byte()));
        // Types that change who is registered or carry a payload have
        // scripted forms above, which the model follows.
        auto in = decodeInbound(raw);
        if (in && in->Type != "register" && in->Type != "data" && in->Type != "signal" && in->Type != "group")
        {
          if (in->Type == "enroll")
            noteEnrolment(slot, in->PublicKey);
          slot.client->handle(*in);
        }
      }
      break;
    }
    check();
  }

  void finish()
  {
    for (auto& slot : slots_)
      readAll(slot);
    for (auto& slot : slots_)
      disconnect(slot);
    if (hub_->count() != 0)
      fail("registry not empty after every client left");
  }

private:
  using Key = std::pair<std::string, std::string>;

  static std::string tag(const Slot& slot) { return "from " + slot.wallet; }

  // What an enrolment about to be fed does to the model of the rosters.
  void noteEnrolment(const Slot& slot, const std::string& key)
  {
    if (slot.client->authed && !key.empty())
      rosters_[slot.wallet][key] = slot.client->id;
  }

  // A roster as read: public key -> identifier, failing on a key read twice.
  static std::map<std::string, std::string> rosterOf(const json::value& peers, const std::string& m)
  {
    std::map<std::string, std::string> out;
    std::set<std::string> addresses;
    for (const auto& p : peers.as_array())
    {
      if (!out.emplace(p.at("publicKey").as_string(), p.at("id").as_string()).second)
        fail("roster names a key twice: " + m);
      if (!addresses.insert(std::string(p.at("meshIP").as_string())).second)
        fail("roster names an address twice: " + m);
    }
    return out;
  }

  Key owner(const Slot& slot) const
  {
    for (const auto& [key, client] : model_)
      if (client == slot.client.get())
        return key;
    return {};
  }

  void feed(Slot& slot, const std::string& text)
  {
    // REGISTRY_TRACE=1 replays a finding step by step.
    if (std::getenv("REGISTRY_TRACE"))
      std::fprintf(stderr, "slot %td: %s\n", &slot - slots_.data(), text.c_str());
    auto in = decodeInbound(text);
    if (!in)
      fail("the script's own message did not decode: " + text);
    slot.client->handle(*in);
  }

  void disconnect(Slot& slot)
  {
    if (!slot.client)
      return;
    if (std::getenv("REGISTRY_TRACE"))
      std::fprintf(stderr, "slot %td: disconnect\n", &slot - slots_.data());
    readAll(slot);
    slot.client->close();
    hub_->Remove(*slot.client);
    model_.erase(owner(slot));
    slot = {};
  }

  // The local clients of `wallet` and what the link last told the hub.
  std::set<std::string> modelIDs(const std::string& wallet) const
  {
    std::set<std::string> ids;
    bool local = false;
    for (const auto& [key, client] : model_)
      if (key.first == wallet)
      {
        ids.insert(key.second);
        local = true;
      }
    if (local)
      ids.merge(std::set<std::string>(link_->told(wallet)));
    return ids;
  }

  void readAll(Slot& slot)
  {
    if (!slot.client)
      return;
    auto messages = slot.client->drain();
    if (std::getenv("REGISTRY_TRACE"))
      for (const auto& m : messages)
        std::fprintf(stderr, "slot %td reads %s\n", &slot - slots_.data(), m->c_str());
    // The ring, and beside it at most one waiting list and one waiting roster.
    if (messages.size() > sendQueueSize + 2)
      fail("queue held " + std::to_string(messages.size()) + " messages");
    const std::string* lastList = nullptr;
    std::optional<std::map<std::string, std::string>> lastRoster;
    for (const auto& m : messages)
    {
      const json::value v = json::parse(*m);
      const auto& type = v.at("type").as_string();
      if (type == "peers" || type == "enrolled")
      {
        auto roster = rosterOf(v.at("peers"), *m);
        const auto& model = rosters_[slot.wallet];
        for (const auto& [key, id] : roster)
          if (!model.contains(key))
            fail("roster crosses wallets: " + *m + " read in " + slot.wallet);
        lastRoster = std::move(roster);
      }
      if ((type == "signal" || type == "data") && v.at("data") != json::value(tag(slot)))
        fail("message crossed wallets: " + *m + " read in " + slot.wallet);
      if (type == "devices")
      {
        for (const auto& d : v.at("devices").as_array())
          if (d.as_object().contains("wallet") ? d.at("wallet").as_string() != slot.wallet
                                               : !slot.wallet.empty())
            fail("list names another wallet's device: " + *m);
        lastList = m.get();
      }
    }
    // Every change queues a list to the wallet's clients, so the one read
    // last is the registry as it is now.
    if (lastList && owner(slot).first == slot.wallet && !slot.wallet.empty())
    {
      std::set<std::string> ids;
      const json::value list = json::parse(*lastList);
      for (const auto& d : list.at("devices").as_array())
        ids.emplace(d.at("id").as_string());
      if (ids != modelIDs(slot.wallet))
        fail("last list is not the registry: " + *lastList);
    }
    // Every enrolment queues the roster to the wallet's registered clients,
    // so the one read last is the wallet's roster as it is now.
    if (lastRoster && owner(slot).first == slot.wallet && *lastRoster != rosters_[slot.wallet])
      fail("last roster is not the wallet's roster, read in " + slot.wallet);
  }

  void check()
  {
    if (hub_->count() != model_.size())
      fail("registry holds " + std::to_string(hub_->count()) + ", expected " + std::to_string(model_.size()));
    for (const char* wallet : walletNames)
    {
      std::set<std::string> ids;
      for (const auto& d : hub_->deviceListFor(wallet).List)
        ids.insert(d.ID);
      if (ids != modelIDs(wallet))
        fail(std::string("registry of ") + wallet + " differs from the model");
      // Caught up, the link follows every wallet with a client here and
      // the hub shows all the other hub holds of it.
      if (link_->idle() && !modelIDs(wallet).empty() && link_->told(wallet) != link_->there(wallet))
        fail(std::string("the other hub's devices of ") + wallet + " are missing");
    }
    for (const char* wallet : walletNames)
    {
      const auto roster = hub_->cluster().peers(wallet).peers;
      std::map<std::string, std::string> keys;
      for (std::size_t i = 0; i < roster.size(); ++i)
      {
        keys.emplace(roster[i].PublicKey, roster[i].ID);
        if (roster[i].MeshIP != "100.100.0." + std::to_string(i + 1))
          fail(std::string("addresses of ") + wallet + " do not run from 100.100.0.1: " + roster[i].MeshIP);
      }
      if (keys != rosters_[wallet])
        fail(std::string("roster of ") + wallet + " differs from what its clients enrolled");
    }
  }

  std::shared_ptr<FakeLink> link_;
  std::shared_ptr<Hub> hub_;
  std::array<Slot, slotCount> slots_;
  std::map<Key, Client*> model_;
  // wallet -> public key -> identifier of the client that enrolled it last
  std::map<std::string, std::map<std::string, std::string>> rosters_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  hub::common::setLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static boost::asio::io_context ioc;
  Script script(data, size);
  {
    World world(ioc);
    for (int steps = 0; script.more() && steps < 256; ++steps)
      world.step(script);
    world.finish();
    ioc.restart();
    ioc.poll();
  }
  return 0;
}
