#include "connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>

namespace hub::load {

namespace {

constexpr unsigned opContinuation = 0x0;
constexpr unsigned opText = 0x1;
constexpr unsigned opBinary = 0x2;
constexpr unsigned opClose = 0x8;
constexpr unsigned opPing = 0x9;

} // namespace

bool parseURL(std::string_view url, Target& out)
{
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme))
    return false;
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  std::string_view hostPort = url.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  unsigned short port = 0;
  auto portText = hostPort.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size())
    return false;
  boost::system::error_code aec;
  auto address = net::ip::make_address(std::string(hostPort.substr(0, colon)), aec);
  if (aec)
    return false;
  out.server = tcp::endpoint(address, port);
  return true;
}

Connection::Connection(net::io_context& ioc, std::size_t index, std::size_t readBuffer)
    : socket_(ioc), index_(index), in_(readBuffer)
{}

void Connection::start(const Target& target, const net::ip::address& source, OpenFn onOpen,
                       MessageFn onMessage, CloseFn onClose)
{
  onOpen_ = std::move(onOpen);
  onMessage_ = std::move(onMessage);
  onClose_ = std::move(onClose);
  boost::system::error_code ec;
  socket_.open(target.server.protocol(), ec);
  if (!ec)
    socket_.bind(tcp::endpoint(source, 0), ec);
  if (ec)
  {
    fail();
    return;
  }
  socket_.async_connect(target.server, [self = shared_from_this(), target](boost::system::error_code cec) {
    if (cec)
      self->fail();
    else
      self->connected(target);
  });
}

void Connection::connected(const Target& target)
{
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Any valid key will do: the generator does not check the accept hash.
  out_ = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.server.address().to_string() +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  flush();
  readHandshake();
}

void Connection::readHandshake()
{
  socket_.async_read_some(net::buffer(in_.data() + inUsed_, in_.size() - inUsed_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (ec)
                              return self->fail();
                            self->inUsed_ += n;
                            std::string_view got(self->in_.data(), self->inUsed_);
                            auto end = got.find("\r\n\r\n");
                            if (end == std::string_view::npos)
                            {
                              if (self->inUsed_ == self->in_.size())
                                return self->fail();
                              return self->readHandshake();
                            }
                            if (!got.starts_with("HTTP/1.1 101"))
                              return self->fail();
                            std::size_t rest = self->inUsed_ - (end + 4);
                            std::memmove(self->in_.data(), self->in_.data() + end + 4, rest);
                            self->inUsed_ = rest;
                            self->open_ = true;
                            if (self->onOpen_)
                              self->onOpen_(*self, true);
                            if (self->parseFrames())
                              self->readFrames();
                          });
}

void Connection::readFrames()
{
  if (inUsed_ == in_.size())
    in_.resize(in_.size() * 2);
  socket_.async_read_some(net::buffer(in_.data() + inUsed_, in_.size() - inUsed_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (ec)
                              return self->fail();
                            self->inUsed_ += n;
                            if (self->parseFrames())
                              self->readFrames();
                          });
}

// Hands every whole frame in the buffer on and keeps the partial rest.
// Returns false once the connection has ended.
bool Connection::parseFrames()
{
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
  std::size_t at = 0;
  while (!ended_ && inUsed_ - at >= 2)
  {
    unsigned b0 = p[at];
    unsigned b1 = p[at + 1];
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7fu;
    if (len == 126)
    {
      if (inUsed_ - at < 4)
        break;
      len = (std::uint64_t{p[at + 2]} << 8) | p[at + 3];
      header = 4;
    }
    else if (len == 127)
    {
      if (inUsed_ - at < 10)
        break;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i)
        len = (len << 8) | p[at + 2 + i];
      header = 10;
    }
    if (b1 & 0x80u)
      return fail(), false; // servers never mask
    if (len > (std::uint64_t{1} << 30))
      return fail(), false;
    auto whole = header + static_cast<std::size_t>(len);
    if (inUsed_ - at < whole)
    {
      if (whole > in_.size())
        in_.resize(whole);
      break;
    }
    std::string_view payload(in_.data() + at + header, static_cast<std::size_t>(len));
    if (!(b0 & 0x80u) || (b0 & 0x0fu) == opContinuation)
    {
      fragments_.append(payload);
      if (b0 & 0x80u)
      {
        std::string whole_message = std::move(fragments_);
        fragments_.clear();
        frameIn(opText, whole_message);
      }
    }
    else
      frameIn(b0 & 0x0fu, payload);
    at += whole;
  }
  if (ended_)
    return false;
  std::memmove(in_.data(), in_.data() + at, inUsed_ - at);
  inUsed_ -= at;
  return true;
}

void Connection::frameIn(unsigned opcode, std::string_view payload)
{
  switch (opcode)
  {
  case opText:
  case opBinary:
    if (onMessage_)
      onMessage_(*this, payload);
    break;
  case opPing:
    queueFrame(0xA, payload);
    flush();
    break;
  case opClose:
    fail();
    break;
  default:
    break;
  }
}

void Connection::send(std::string_view text)
{
  if (ended_)
    return;
  queueFrame(opText, text);
  flush();
}

void Connection::queueFrame(unsigned opcode, std::string_view payload)
{
  char header[14];
  std::size_t n = 0;
  header[n++] = static_cast<char>(0x80u | opcode);
  auto len = payload.size();
  if (len < 126)
    header[n++] = static_cast<char>(0x80u | len);
  else if (len < 65536)
  {
    header[n++] = static_cast<char>(0x80u | 126u);
    header[n++] = static_cast<char>((len >> 8) & 0xffu);
    header[n++] = static_cast<char>(len & 0xffu);
  }
  else
  {
    header[n++] = static_cast<char>(0x80u | 127u);
    for (int shift = 56; shift >= 0; shift -= 8)
      header[n++] = static_cast<char>((static_cast<std::uint64_t>(len) >> shift) & 0xffu);
  }
  for (int i = 0; i < 4; ++i)
    header[n++] = 0; // zero mask key: the payload goes out as it is
  out_.append(header, n);
  out_.append(payload);
}

void Connection::flush()
{
  if (writeBusy_ || out_.empty() || ended_)
    return;
  writeBusy_ = true;
  writing_.swap(out_);
  out_.clear();
  net::async_write(socket_, net::buffer(writing_),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     self->writeBusy_ = false;
                     self->writing_.clear();
                     if (ec)
                       return self->fail();
                     self->flush();
                   });
}

void Connection::close()
{
  if (ended_)
    return;
  ended_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

void Connection::fail()
{
  if (ended_)
    return;
  bool wasOpen = open_;
  ended_ = true;
  open_ = false;
  boost::system::error_code ec;
  socket_.close(ec);
  if (!wasOpen)
  {
    if (onOpen_)
      onOpen_(*this, false);
  }
  else if (onClose_)
    onClose_(*this);
}

} // namespace hub::load
