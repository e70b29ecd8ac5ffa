// bare_relay: the floor the hub is measured against. The same stack (Beast
// WebSocket over Asio, C++20 coroutines) with nothing else: one thread,
// string search instead of a JSON parser, a map from identifier to session
// as the only registry, and a queue of 32 messages per session as the hub
// has. It speaks just enough of the signaling protocol for hub_load:
//
//   register        -> "challenge" (wallet auth on), or "devices" to the
//                      wallet's sessions and "registered"
//   auth            -> Ed25519 check of the challenge (OpenSSL), then as above;
//                      a bad signature gets "wallet authentication failed" and a close
//   signal, data    -> {"type":T,"from":ID,"data":RAW} to the target of the
//                      same wallet, else "peer-offline"
//   list            -> "devices" of the sender's wallet
//
// Simplifications, on purpose: "data" must be the last key of a message (the
// generator writes it so); strings are taken as they appear, without
// unescaping; device lists go to the changed wallet only, from a second
// map of each wallet's sessions; no ICE, mesh, token gate or pings of its own.
//
//   bare_relay --addr 127.0.0.1:7001 [--no-wallet-auth]
#include "base58.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace hub::baseline {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t queueCap = 32;

struct Session
{
  explicit Session(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer wake;
  std::deque<std::shared_ptr<const std::string>> queue;
  std::string id, name, role, wallet;
  std::vector<unsigned char> nonce;
  bool registered = false;
  bool ended = false;
  bool closeWhenDrained = false;

  void push(std::shared_ptr<const std::string> m)
  {
    if (queue.size() >= queueCap)
    {
      fmt::print(stderr, "bare: send buffer full for \"{}\", dropping message\n", id);
      return;
    }
    queue.push_back(std::move(m));
    wake.cancel();
  }
  void push(std::string m) { push(std::make_shared<const std::string>(std::move(m))); }
};

struct Relay
{
  bool auth = true;
  std::unordered_map<std::string, std::shared_ptr<Session>> byId;
  // Only so that a list does not scan every session: at 20k clients that
  // scan made registering alone take longer than the benchmark waits.
  std::unordered_map<std::string, std::unordered_set<Session*>> byWallet;
};

std::string_view field(std::string_view msg, std::string_view key)
{
  auto pattern = fmt::format("\"{}\":\"", key);
  auto at = msg.find(pattern);
  if (at == std::string_view::npos)
    return {};
  at += pattern.size();
  auto end = msg.find('"', at);
  return end == std::string_view::npos ? std::string_view{} : msg.substr(at, end - at);
}

// The raw value of "data", which the generator always writes last.
std::string_view rawData(std::string_view msg)
{
  auto at = msg.find("\"data\":");
  auto end = msg.rfind('}');
  if (at == std::string_view::npos || end == std::string_view::npos || end < at + 7)
    return "null";
  auto v = msg.substr(at + 7, end - at - 7);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n'))
    v.remove_suffix(1);
  return v.empty() ? "null" : v;
}

void sendDevices(Relay& relay, const std::string& wallet)
{
  std::string list = R"({"type":"devices","devices":[)";
  bool first = true;
  auto group = relay.byWallet.find(wallet);
  if (group != relay.byWallet.end())
    for (Session* s : group->second)
    {
      list += fmt::format(R"({}{{"id":"{}","name":"{}","role":"{}","wallet":"{}"}})", first ? "" : ",", s->id,
                          s->name, s->role, s->wallet);
      first = false;
    }
  list += "]}";
  auto bytes = std::make_shared<const std::string>(std::move(list));
  if (group != relay.byWallet.end())
    for (Session* s : group->second)
      s->push(bytes);
}

void add(Relay& relay, const std::shared_ptr<Session>& s)
{
  auto& slot = relay.byId[s->id];
  if (slot && slot != s)
  {
    relay.byWallet[slot->wallet].erase(slot.get());
    slot->ended = true;
    slot->registered = false;
    beast::get_lowest_layer(slot->ws).close();
  }
  slot = s;
  relay.byWallet[s->wallet].insert(s.get());
  s->registered = true;
  sendDevices(relay, s->wallet);
  s->push(fmt::format(R"({{"type":"registered","id":"{}"}})", s->id));
}

void remove(Relay& relay, const std::shared_ptr<Session>& s)
{
  auto it = relay.byId.find(s->id);
  if (it == relay.byId.end() || it->second != s)
    return;
  relay.byId.erase(it);
  if (auto group = relay.byWallet.find(s->wallet); group != relay.byWallet.end())
  {
    group->second.erase(s.get());
    if (group->second.empty())
      relay.byWallet.erase(group);
  }
  s->registered = false;
  sendDevices(relay, s->wallet);
}

std::string newID()
{
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

void onRegister(Relay& relay, const std::shared_ptr<Session>& s, std::string_view msg)
{
  remove(relay, s);
  s->id = std::string(field(msg, "id"));
  if (s->id.empty())
    s->id = newID();
  s->name = field(msg, "name");
  s->role = field(msg, "role");
  s->wallet = field(msg, "wallet");
  if (!relay.auth)
    return add(relay, s);
  if (s->wallet.empty())
    return s->push(R"({"type":"error","message":"wallet required"})");
  s->nonce.resize(32);
  RAND_bytes(s->nonce.data(), 32);
  s->push(
      fmt::format(R"({{"type":"challenge","nonce":"{}"}})", load::base58(s->nonce.data(), s->nonce.size())));
}

bool verify(const std::string& wallet, const std::vector<unsigned char>& nonce, std::string_view signature)
{
  std::vector<unsigned char> key, sig;
  if (!load::unbase58(wallet, key) || key.size() != 32 || !load::unbase58(signature, sig) || sig.size() != 64)
    return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), nonce.data(), nonce.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

void onAuth(Relay& relay, const std::shared_ptr<Session>& s, std::string_view msg)
{
  if (s->nonce.empty())
    return s->push(R"({"type":"error","message":"register before auth"})");
  auto nonce = std::move(s->nonce);
  s->nonce.clear();
  if (verify(s->wallet, nonce, field(msg, "signature")))
    return add(relay, s);
  s->push(R"({"type":"error","message":"wallet authentication failed"})");
  s->closeWhenDrained = true;
  s->wake.cancel();
}

void onRelay(Relay& relay, const std::shared_ptr<Session>& s, std::string_view type, std::string_view msg)
{
  if (!s->registered)
    return s->push(fmt::format(R"({{"type":"error","message":"authenticate before {}"}})", type));
  auto to = field(msg, "to");
  auto target = relay.byId.find(std::string(to));
  if (target == relay.byId.end() || target->second->wallet != s->wallet)
    return s->push(fmt::format(R"({{"type":"peer-offline","message":"{}"}})", to));
  target->second->push(fmt::format(R"({{"type":"{}","from":"{}","data":{}}})", type, s->id, rawData(msg)));
}

void handle(Relay& relay, const std::shared_ptr<Session>& s, std::string_view msg)
{
  auto type = field(msg, "type");
  if (type == "signal" || type == "data")
    onRelay(relay, s, type, msg);
  else if (type == "register")
    onRegister(relay, s, msg);
  else if (type == "auth")
    onAuth(relay, s, msg);
  else if (type == "list")
    sendDevices(relay, s->wallet);
  else
    s->push(fmt::format(R"({{"type":"error","message":"unknown message type: {}"}})", type));
}

net::awaitable<void> writer(std::shared_ptr<Session> s)
{
  while (!s->ended)
  {
    if (s->queue.empty())
    {
      if (s->closeWhenDrained)
      {
        co_await s->ws.async_close(websocket::close_code::normal, tuple);
        break;
      }
      s->wake.expires_at(net::steady_timer::time_point::max());
      co_await s->wake.async_wait(tuple);
      continue;
    }
    auto m = std::move(s->queue.front());
    s->queue.pop_front();
    auto [ec, n] = co_await s->ws.async_write(net::buffer(*m), tuple);
    if (ec)
      break;
  }
}

net::awaitable<void> session(Relay& relay, tcp::socket socket)
{
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored); // as the hub and ws do
  auto s = std::make_shared<Session>(std::move(socket));
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.read_message_max(1 << 20);
  auto [aec] = co_await s->ws.async_accept(tuple);
  if (aec)
    co_return;
  s->ws.text(true);
  net::co_spawn(s->ws.get_executor(), writer(s), [](std::exception_ptr) {});
  beast::flat_buffer buffer;
  for (;;)
  {
    auto [ec, n] = co_await s->ws.async_read(buffer, tuple);
    if (ec)
      break;
    std::string_view msg(static_cast<const char*>(buffer.data().data()), buffer.size());
    handle(relay, s, msg);
    buffer.consume(buffer.size());
  }
  remove(relay, s);
  s->ended = true;
  s->wake.cancel();
}

net::awaitable<void> acceptLoop(Relay& relay, tcp::acceptor& acceptor)
{
  for (;;)
  {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec == net::error::operation_aborted)
      co_return;
    if (!ec)
      net::co_spawn(acceptor.get_executor(), session(relay, std::move(socket)), [](std::exception_ptr) {});
  }
}

} // namespace hub::baseline

int main(int argc, char** argv)
{
  using namespace hub::baseline;
  std::string addr = "127.0.0.1:7001";
  Relay relay;
  for (int i = 1; i < argc; ++i)
  {
    std::string_view a = argv[i];
    if (a == "--no-wallet-auth")
      relay.auth = false;
    else if (a.starts_with("--addr="))
      addr = a.substr(7);
    else if (a == "--addr" && i + 1 < argc)
      addr = argv[++i];
    else
      return fmt::print(stderr, "usage: bare_relay [--addr host:port] [--no-wallet-auth]\n"), 2;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return fmt::print(stderr, "bare_relay: bad --addr\n"), 2;
  std::signal(SIGPIPE, SIG_IGN);
  net::io_context ioc(1);
  try
  {
    tcp::endpoint ep(net::ip::make_address(addr.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    tcp::acceptor acceptor(ioc, ep);
    // With port 0 the port the kernel picked is the one to dial.
    fmt::print(stderr, "bare_relay: listening on {}:{}\n", addr.substr(0, colon),
               acceptor.local_endpoint().port());
    net::signal_set stop(ioc, SIGINT, SIGTERM);
    stop.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
    net::co_spawn(ioc, acceptLoop(relay, acceptor), [](std::exception_ptr) {});
    ioc.run();
    // Sessions must go before the context their sockets and timers live on.
    relay.byWallet.clear();
    relay.byId.clear();
  }
  catch (const std::exception& e)
  {
    fmt::print(stderr, "bare_relay: {}\n", e.what());
    return 1;
  }
  return 0;
}
