#pragma once
// What the listener counts: connections by protocol, failed TLS handshakes,
// refused WebSocket handshakes.

#include "metrics/families.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hub::http {

enum class Protocol : std::uint8_t
{
  Http1,
  H2,
  WebSocket,
};
inline constexpr std::array<std::string_view, 3> protocolNames{"http1", "h2", "websocket"};

/// The HTTP statuses a WebSocket handshake is refused with.
inline constexpr std::array<unsigned, 4> handshakeStatuses{400, 401, 405, 500};

struct Counters
{
  std::array<metrics::Counter, protocolNames.size()> accepted;
  std::array<metrics::Gauge, protocolNames.size()> open;
  metrics::Counter tlsHandshakeFailures;
  std::array<metrics::Counter, handshakeStatuses.size() + 1> handshakeRefusals; // + "other"
};

/// counters(): the process's counters of this kind. Any thread.
inline constexpr metrics::ProcessWide<Counters> counters{};

/// Their families, for the exposition the app puts together.
void writeCounters(metrics::Families& out);

/// Keeps a connection counted as open under one protocol for its life; an
/// UpgradedConnection re-files it while it is a WebSocket.
class OpenConnection
{
public:
  explicit OpenConnection(Protocol p) noexcept : p_(p)
  {
    auto& h = counters();
    h.accepted[index()].add();
    h.open[index()].add();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { counters().open[index()].sub(); }

private:
  std::size_t index() const noexcept { return static_cast<std::size_t>(p_); }
  Protocol p_;
};

/// For the life of a WebSocket: counted as one, no longer as HTTP/1.1.
class UpgradedConnection
{
public:
  UpgradedConnection() noexcept
  {
    auto& h = counters();
    h.open[static_cast<std::size_t>(Protocol::Http1)].sub();
    h.accepted[static_cast<std::size_t>(Protocol::WebSocket)].add();
    h.open[static_cast<std::size_t>(Protocol::WebSocket)].add();
  }
  UpgradedConnection(const UpgradedConnection&) = delete;
  UpgradedConnection& operator=(const UpgradedConnection&) = delete;
  ~UpgradedConnection()
  {
    auto& h = counters();
    h.open[static_cast<std::size_t>(Protocol::WebSocket)].sub();
    h.open[static_cast<std::size_t>(Protocol::Http1)].add();
  }
};

} // namespace hub::http
