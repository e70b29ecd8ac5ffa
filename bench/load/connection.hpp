// One WebSocket client connection of the load generator.
//
// The generator shares one CPU with thousands of these, so each is a bare
// Asio socket with RFC 6455 framing done here: every frame queued while a
// write is in flight goes out in the next single write, and the mask key is
// zero, so the payload is copied, never XOR-ed. A server cannot tell a zero
// key from any other. Everything runs on the io_context the connection was
// made on; nothing here is thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hub::load {

namespace net = boost::asio;
using tcp = net::ip::tcp;

/// Where the clients go: the server's address and the request target ("/ws?token=...").
struct Target
{
  tcp::endpoint server;
  std::string path = "/ws";
};

/// Parses "ws://HOST:PORT/PATH" (HOST a literal IPv4 address). Returns false on anything else.
bool parseURL(std::string_view url, Target& out);

class Connection : public std::enable_shared_from_this<Connection>
{
public:
  /// Called once: true when the upgrade succeeded, false when connecting or upgrading failed.
  using OpenFn = std::function<void(Connection&, bool ok)>;
  /// Called for every whole text or binary message.
  using MessageFn = std::function<void(Connection&, std::string_view message)>;
  /// Called once when an open connection ends (Close frame, error or EOF).
  using CloseFn = std::function<void(Connection&)>;

  /// `readBuffer` is the starting size of the input buffer; it grows for larger frames.
  Connection(net::io_context& ioc, std::size_t index, std::size_t readBuffer);

  /// Connects from `source` (port chosen by the kernel) and upgrades.
  void start(const Target& target, const net::ip::address& source, OpenFn onOpen, MessageFn onMessage,
             CloseFn onClose);

  /// Queues one text message; it goes out with whatever else is queued.
  void send(std::string_view text);

  /// Closes the socket at once (no closing handshake).
  void close();

  std::size_t index() const { return index_; }
  bool isOpen() const { return open_; }

private:
  void connected(const Target& target);
  void readHandshake();
  void readFrames();
  bool parseFrames();
  void frameIn(unsigned opcode, std::string_view payload);
  void queueFrame(unsigned opcode, std::string_view payload);
  void flush();
  void fail();

  tcp::socket socket_;
  std::size_t index_;
  std::vector<char> in_;
  std::size_t inUsed_ = 0;
  std::string fragments_;
  std::string out_;
  std::string writing_;
  bool writeBusy_ = false;
  bool open_ = false;
  bool ended_ = false;
  OpenFn onOpen_;
  MessageFn onMessage_;
  CloseFn onClose_;
};

} // namespace hub::load
