#include "turn/server.hpp"

#include "common/io_threads.hpp"
#include "common/logger.hpp"
#include "turn/core.hpp"
#include "turn/counters.hpp"
#include "turn/stun.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace hub::turn {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

bool setDontFragment(int fd, bool on) noexcept
{
  const int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) == 0;
}

namespace {

constexpr std::size_t maxDatagram = 65535;
constexpr std::size_t maxStreamFrame = stun::headerSize + 0xFFFF + 3;
constexpr std::size_t maxTcpBacklog = 1 << 20;

// Datagrams read with one recvmmsg. Readiness handlers take at most one
// batch before yielding, so one busy socket cannot starve the others.
class RecvBatch
{
public:
  static constexpr std::size_t slots = 16;

  /// Each slot has `headroom` writable bytes before the datagram and room
  /// for the largest one plus 4 after it.
  explicit RecvBatch(std::size_t headroom)
      : headroom_(headroom), stride_(headroom + maxDatagram + 4), buf_(stride_ * slots)
  {}

  /// Datagrams read (0 when none or on error). Oversized ones are dropped.
  std::size_t receive(int fd) noexcept
  {
    for (std::size_t i = 0; i < slots; ++i)
    {
      iov_[i] = {buf_.data() + stride_ * i + headroom_, maxDatagram};
      hdr_[i] = {};
      hdr_[i].msg_hdr.msg_name = &from_[i];
      hdr_[i].msg_hdr.msg_namelen = sizeof from_[i];
      hdr_[i].msg_hdr.msg_iov = &iov_[i];
      hdr_[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, hdr_.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }

  bool truncated(std::size_t i) const noexcept { return (hdr_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  std::uint8_t* data(std::size_t i) noexcept { return static_cast<std::uint8_t*>(iov_[i].iov_base); }
  std::size_t size(std::size_t i) const noexcept { return hdr_[i].msg_len; }
  Endpoint from(std::size_t i) const noexcept
  {
    Endpoint ep;
    std::memcpy(ep.data(), &from_[i], std::min<std::size_t>(hdr_[i].msg_hdr.msg_namelen, sizeof from_[i]));
    return ep;
  }

private:
  std::size_t headroom_;
  std::size_t stride_;
  std::vector<std::uint8_t> buf_;
  std::array<mmsghdr, slots> hdr_{};
  std::array<iovec, slots> iov_{};
  std::array<sockaddr_storage, slots> from_{};
};

// Batches for relayed sockets, one per thread: handlers use it only while
// they run, and a thread runs one handler at a time. Frames for the client
// are built in place in front of each datagram.
RecvBatch& relayedBatch()
{
  thread_local RecvBatch batch(stun::maxDataIndicationPrefix);
  return batch;
}

// Datagrams for clients, copied and sent with one sendmmsg per batch. A
// full socket buffer drops what does not fit, as the network would.
class SendBatch
{
public:
  static constexpr std::size_t slots = 32;
  static constexpr std::size_t slotSize = 1600;

  void push(int fd, std::span<const std::uint8_t> bytes, const Endpoint& to) noexcept
  {
    if (bytes.size() > slotSize)
    {
      flush(fd);
      ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
      return;
    }
    if (n_ == slots)
      flush(fd);
    const std::size_t i = n_;
    std::memcpy(buf_.data() + i * slotSize, bytes.data(), bytes.size());
    iov_[i] = {buf_.data() + i * slotSize, bytes.size()};
    to_[i] = to;
    hdr_[i] = {};
    hdr_[i].msg_hdr.msg_name = to_[i].data();
    hdr_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_[i].size());
    hdr_[i].msg_hdr.msg_iov = &iov_[i];
    hdr_[i].msg_hdr.msg_iovlen = 1;
    ++n_;
  }

  void flush(int fd) noexcept
  {
    std::size_t sent = 0;
    while (sent < n_)
    {
      const int r = ::sendmmsg(fd, hdr_.data() + sent, static_cast<unsigned>(n_ - sent), MSG_DONTWAIT);
      if (r <= 0)
        break;
      sent += static_cast<std::size_t>(r);
    }
    n_ = 0;
  }

private:
  std::size_t n_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(slots * slotSize);
  std::array<mmsghdr, slots> hdr_{};
  std::array<iovec, slots> iov_{};
  std::array<Endpoint, slots> to_{};
};

Endpoint asUdp(const tcp::endpoint& ep)
{
  return {ep.address(), ep.port()};
}

bool outOfResources(const error_code& ec)
{
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space || ec == error_code(ENFILE, boost::system::system_category());
}

// One relayed UDP socket. Its handlers run on the strand of the core that
// serves it; `owner_` is valid only while the socket is open.
class UdpRelayed final : public RelayedSocket, public std::enable_shared_from_this<UdpRelayed>
{
public:
  UdpRelayed(asio::io_context& ioc, Context& ctx) : socket_(ioc), ctx_(ctx) {}
  UdpRelayed(const UdpRelayed&) = delete;
  UdpRelayed& operator=(const UdpRelayed&) = delete;
  ~UdpRelayed() override { close(); }

  error_code open(const asio::ip::address& bind, std::uint16_t port)
  {
    if (!ctx_.takeDescriptor())
      return asio::error::no_descriptors;
    counted_ = true;
    error_code ec;
    socket_.open(bind.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec)
      socket_.bind({bind, port}, ec);
    if (!ec)
      port_ = socket_.local_endpoint(ec).port();
    if (!ec)
      socket_.non_blocking(true, ec);
    if (!ec)
    {
      // Bursts from a peer queue here while the strand serves other sockets.
      error_code ignored;
      socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
      socket_.set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
      setDontFragment(socket_.native_handle(), false);
    }
    if (ec)
      close();
    return ec;
  }

  std::uint16_t port() const noexcept override { return port_; }

  void sendTo(std::span<const std::uint8_t> payload, const Endpoint& peer, bool df) noexcept override
  {
    if (df != df_ && setDontFragment(socket_.native_handle(), df))
      df_ = df;
    error_code ec;
    socket_.send_to(asio::buffer(payload.data(), payload.size()), peer, 0, ec);
  }

  void close() noexcept override
  {
    closed_ = true;
    owner_ = nullptr;
    error_code ec;
    socket_.close(ec);
    if (counted_)
      ctx_.giveDescriptor();
    counted_ = false;
  }

  void start(const Strand& strand, Allocation& owner, Io& io)
  {
    strand_ = strand;
    owner_ = &owner;
    io_ = &io;
    arm();
  }

private:
  void arm()
  {
    socket_.async_wait(udp::socket::wait_read,
                       asio::bind_executor(*strand_, [self = shared_from_this()](error_code ec) {
                         if (!ec)
                           self->drain();
                       }));
  }

  void drain()
  {
    RecvBatch& batch = relayedBatch();
    const std::size_t n = batch.receive(socket_.native_handle());
    const auto now = SteadyClock::now();
    Io* io = io_;
    for (std::size_t i = 0; i < n && !closed_; ++i)
    {
      if (batch.truncated(i))
        continue;
      // May end the allocation (a TCP client whose write failed), and this with it.
      owner_->core->fromPeer(*owner_, batch.from(i), batch.data(i), batch.size(i), now);
    }
    if (!closed_)
    {
      io->flush();
      arm();
    }
  }

  udp::socket socket_;
  Context& ctx_;
  bool counted_ = false;
  std::optional<Strand> strand_;
  Allocation* owner_ = nullptr;
  Io* io_ = nullptr; // the owner's core's; valid while !closed_
  std::uint16_t port_ = 0;
  bool df_ = false;
  bool closed_ = false;
};

// EVEN-PORT: keep asking the system until the port it picks is even (and,
// to reserve, the one above it is free); a handful of tries all but always
// suffices.
std::shared_ptr<RelayedSocket> openRelayedOn(asio::io_context& ioc, Context& ctx, bool even,
                                             std::shared_ptr<RelayedSocket>* next)
{
  const auto& bind = ctx.address.bind;
  for (int attempt = 0; attempt < 32; ++attempt)
  {
    auto s = std::make_shared<UdpRelayed>(ioc, ctx);
    if (s->open(bind, 0))
      return nullptr;
    if (!even || (s->port() % 2 == 0 && next == nullptr))
      return s;
    if (s->port() % 2 != 0 || s->port() == 65535)
      continue;
    auto above = std::make_shared<UdpRelayed>(ioc, ctx);
    if (!above->open(bind, static_cast<std::uint16_t>(s->port() + 1)))
    {
      *next = std::move(above);
      return s;
    }
  }
  return nullptr;
}

void startRelayed(const std::shared_ptr<RelayedSocket>& s, const Strand& strand, Allocation& a, Io& io)
{
  static_cast<UdpRelayed&>(*s).start(strand, a, io);
}

// Swept on a timer: ends allocations whose lifetime passed while no packet
// came to notice it.
template <class F>
void armSweep(asio::steady_timer& timer, std::chrono::milliseconds every, const Strand& strand, F onTick)
{
  timer.expires_after(every);
  timer.async_wait(asio::bind_executor(strand, [&timer, every, strand, onTick](error_code ec) {
    if (ec || !onTick())
      return;
    armSweep(timer, every, strand, onTick);
  }));
}

// The UDP listening socket: many clients, one strand.
class UdpFront final : public Io
{
public:
  UdpFront(Context& ctx, asio::io_context& ioc, udp::socket socket)
      : ioc_(ioc), strand_(asio::make_strand(ioc)), socket_(std::move(socket)), sweep_(ioc),
        core_(ctx, *this), ctx_(ctx)
  {}

  const Strand& strand() const { return strand_; }

  void start()
  {
    arm();
    armSweep(sweep_, ctx_.options.sweepInterval, strand_, [this] {
      if (stopping_)
        return false;
      core_.tick(SteadyClock::now());
      return true;
    });
  }

  /// On the strand.
  error_code close()
  {
    stopping_ = true;
    error_code ec;
    socket_.close(ec);
    sweep_.cancel();
    core_.closeAll();
    return ec;
  }

  void toClient(std::span<const std::uint8_t> bytes, const Endpoint& client) noexcept override
  {
    out_.push(socket_.native_handle(), bytes, client);
  }

  void flush() noexcept override { out_.flush(socket_.native_handle()); }

  std::shared_ptr<RelayedSocket> openRelayed(bool even, std::shared_ptr<RelayedSocket>* next) override
  {
    return openRelayedOn(ioc_, ctx_, even, next);
  }

  void serve(const std::shared_ptr<RelayedSocket>& s, Allocation& a) override
  {
    startRelayed(s, strand_, a, *this);
  }

private:
  void arm()
  {
    socket_.async_wait(udp::socket::wait_read, asio::bind_executor(strand_, [this](error_code ec) {
                         if (ec || stopping_)
                           return;
                         const std::size_t n = in_.receive(socket_.native_handle());
                         const auto now = SteadyClock::now();
                         for (std::size_t i = 0; i < n; ++i)
                           if (!in_.truncated(i))
                             core_.handle({in_.data(i), in_.size(i)}, in_.from(i), Transport::Udp, now);
                         flush();
                         arm();
                       }));
  }

  asio::io_context& ioc_;
  Strand strand_;
  udp::socket socket_;
  asio::steady_timer sweep_;
  RecvBatch in_{0};
  SendBatch out_;
  Core core_;
  Context& ctx_;
  bool stopping_ = false;
};

// What the table and the relay's Close need of a stream client.
class StreamClient : public Io
{
public:
  virtual const Strand& strand() const = 0;
  /// On the strand.
  virtual void close() = 0;
};

// Connections by source address, so one host cannot hold them all.
class ConnectionTable
{
public:
  explicit ConnectionTable(std::size_t perSource) : perSource_(perSource) {}

  /// False at the source's cap, and once takeAll() has run: a TLS client
  /// handed over from the HTTPS side may arrive while the relay closes.
  bool admit(const std::shared_ptr<StreamClient>& c, const asio::ip::address& from)
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return false;
    auto& n = bySource_[from];
    if (n >= perSource_)
    {
      if (n == 0)
        bySource_.erase(from);
      return false;
    }
    ++n;
    std::erase_if(conns_, [](const std::weak_ptr<StreamClient>& w) { return w.expired(); });
    conns_.push_back(c);
    return true;
  }

  void release(const asio::ip::address& from)
  {
    std::lock_guard lock(mu_);
    auto it = bySource_.find(from);
    if (it != bySource_.end() && --it->second == 0)
      bySource_.erase(it);
  }

  std::vector<std::shared_ptr<StreamClient>> takeAll()
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::vector<std::shared_ptr<StreamClient>> all;
    for (auto& w : conns_)
      if (auto c = w.lock())
        all.push_back(std::move(c));
    conns_.clear();
    return all;
  }

private:
  std::mutex mu_;
  std::size_t perSource_;
  bool closed_ = false;
  std::map<asio::ip::address, std::size_t> bySource_;
  std::vector<std::weak_ptr<StreamClient>> conns_;
};

template <class Stream> constexpr bool overTls = std::is_same_v<Stream, TlsStream>;

tcp::socket& lowestSocket(tcp::socket& s)
{
  return s;
}

tcp::socket& lowestSocket(TlsStream& s)
{
  return s.next_layer().socket();
}

// One stream client, over plain TCP on the relay's port or over TLS on the
// hub's HTTPS port: its own strand, its own core. Plain TCP writes at once
// from toClient and queues only what the socket refuses; TLS cannot write
// outside its own operation, so frames gather while one write is in flight
// and go together in the next.
template <class Stream>
class StreamConnection final : public StreamClient,
                               public std::enable_shared_from_this<StreamConnection<Stream>>
{
public:
  static constexpr Transport transport = overTls<Stream> ? Transport::Tls : Transport::Tcp;

  /// `keep` keeps the relay's shared state alive for a connection that runs
  /// on another io_context than the relay's own (TLS), which the relay's
  /// Close cannot wait for.
  StreamConnection(Context& ctx, asio::io_context& ioc, Stream stream, Strand strand, ConnectionTable& table,
                   Endpoint client, std::shared_ptr<void> keep = {})
      : keep_(std::move(keep)), ctx_(ctx), ioc_(ioc), socket_(std::move(stream)), strand_(std::move(strand)),
        timer_(ioc), table_(table), client_(client), core_(ctx, *this)
  {}
  ~StreamConnection() override
  {
    if (started_)
      counters().connectionsOpen[static_cast<std::size_t>(transport)].sub();
  }

  const Strand& strand() const override { return strand_; }

  /// On the strand. `early`: bytes already read from the stream.
  void start(std::string_view early = {})
  {
    started_ = true;
    counters().connectionsAccepted[static_cast<std::size_t>(transport)].add();
    counters().connectionsOpen[static_cast<std::size_t>(transport)].add();
    error_code ec;
    if constexpr (!overTls<Stream>)
      socket_.non_blocking(true, ec);
    lowestSocket(socket_).set_option(tcp::no_delay(true), ec);
    rbuf_.resize(std::max<std::size_t>(4096, early.size()));
    if (!early.empty())
      std::memcpy(rbuf_.data(), early.data(), early.size());
    idleSince_ = SteadyClock::now();
    armTimer();
    onRead({}, early.size());
  }

  /// Queues one whole frame; dropped whole when the backlog is full, since
  /// a cut frame would break the stream's framing.
  void toClient(std::span<const std::uint8_t> frame, const Endpoint&) noexcept override
  {
    if (closed_)
      return;
    if constexpr (overTls<Stream>)
    {
      if (next_.size() + frame.size() > maxTcpBacklog)
        return;
      next_.insert(next_.end(), frame.begin(), frame.end());
      if (!writing_)
        writeTls();
      return;
    }
    else
    {
      if (wlen_ == whead_)
      {
        wlen_ = whead_ = 0;
        error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(frame.data(), frame.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        {
          close();
          return;
        }
        frame = frame.subspan(ec ? 0 : n);
        if (frame.empty())
          return;
      }
      if (wlen_ - whead_ + frame.size() > maxTcpBacklog)
        return;
      if (wbuf_.size() < wlen_ + frame.size())
      {
        std::memmove(wbuf_.data(), wbuf_.data() + whead_, wlen_ - whead_);
        wlen_ -= whead_;
        whead_ = 0;
        if (wbuf_.size() < wlen_ + frame.size())
          wbuf_.resize(std::max(wlen_ + frame.size(), wbuf_.size() * 2));
      }
      std::memcpy(wbuf_.data() + wlen_, frame.data(), frame.size());
      wlen_ += frame.size();
      if (!waitingWrite_)
        waitWritable();
    }
  }

  std::shared_ptr<RelayedSocket> openRelayed(bool even, std::shared_ptr<RelayedSocket>* next) override
  {
    return openRelayedOn(ioc_, ctx_, even, next);
  }

  void serve(const std::shared_ptr<RelayedSocket>& s, Allocation& a) override
  {
    startRelayed(s, strand_, a, *this);
  }

  /// On the strand. Order: mark closed (handlers then stop), end the
  /// allocations, close the socket, give the source's place back.
  void close() override
  {
    if (closed_)
      return;
    closed_ = true;
    core_.closeAll();
    timer_.cancel();
    error_code ec;
    lowestSocket(socket_).shutdown(tcp::socket::shutdown_both, ec);
    lowestSocket(socket_).close(ec);
    table_.release(client_.address());
    ctx_.giveDescriptor();
  }

private:
  void read()
  {
    socket_.async_read_some(
        asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
        asio::bind_executor(strand_, [self = this->shared_from_this()](error_code ec, std::size_t n) {
          self->onRead(ec, n);
        }));
  }

  void onRead(error_code ec, std::size_t n)
  {
    if (closed_)
      return;
    if (ec)
    {
      close();
      return;
    }
    rlen_ += n;
    std::size_t pos = 0;
    const auto now = SteadyClock::now();
    while (!closed_)
    {
      const auto size = stun::streamFrameSize({rbuf_.data() + pos, rlen_ - pos});
      if (!size)
      {
        close(); // not TURN: nothing later in the stream can be trusted
        return;
      }
      if (*size == 0 || *size > rlen_ - pos)
      {
        if (*size > rbuf_.size())
          rbuf_.resize(std::min(*size, maxStreamFrame));
        break;
      }
      core_.handle({rbuf_.data() + pos, *size}, client_, transport, now);
      pos += *size;
    }
    if (closed_)
      return;
    if (pos > 0)
    {
      std::memmove(rbuf_.data(), rbuf_.data() + pos, rlen_ - pos);
      rlen_ -= pos;
      partialSince_.reset();
    }
    if (rlen_ > 0 && !partialSince_)
      partialSince_ = now;
    read();
  }

  void writeTls()
  {
    writing_ = true;
    out_.swap(next_);
    next_.clear();
    asio::async_write(
        socket_, asio::buffer(out_),
        asio::bind_executor(strand_, [self = this->shared_from_this()](error_code ec, std::size_t) {
          self->writing_ = false;
          if (self->closed_)
            return;
          if (ec)
          {
            self->close();
            return;
          }
          if (!self->next_.empty())
            self->writeTls();
        }));
  }

  void waitWritable()
  {
    waitingWrite_ = true;
    socket_.async_wait(tcp::socket::wait_write,
                       asio::bind_executor(strand_, [self = this->shared_from_this()](error_code e) {
                         self->onWritable(e);
                       }));
  }

  void onWritable(error_code ec)
  {
    waitingWrite_ = false;
    if (closed_ || ec)
      return;
    const std::size_t n = socket_.write_some(asio::buffer(wbuf_.data() + whead_, wlen_ - whead_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
    {
      close();
      return;
    }
    whead_ += ec ? 0 : n;
    if (whead_ == wlen_)
    {
      whead_ = wlen_ = 0;
      return;
    }
    waitWritable();
  }

  // A connection costs a descriptor and up to 64 KB of buffer; one that
  // holds no allocation, or sits inside a frame, is holding them for nothing.
  void armTimer()
  {
    const auto& opt = ctx_.options;
    const auto every = std::min({opt.sweepInterval, opt.tcpIdle, opt.tcpPartialFrame});
    timer_.expires_after(every);
    timer_.async_wait(asio::bind_executor(strand_, [self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_)
        return;
      self->onTimer();
    }));
  }

  void onTimer()
  {
    const auto now = SteadyClock::now();
    core_.tick(now);
    if (core_.allocations() > 0)
      idleSince_ = now;
    const auto& opt = ctx_.options;
    if (now - idleSince_ >= opt.tcpIdle || (partialSince_ && now - *partialSince_ >= opt.tcpPartialFrame))
    {
      close();
      return;
    }
    armTimer();
  }

  std::shared_ptr<void> keep_; // first: the last to go
  Context& ctx_;
  asio::io_context& ioc_;
  Stream socket_;
  Strand strand_;
  asio::steady_timer timer_;
  ConnectionTable& table_;
  Endpoint client_;
  Core core_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rlen_ = 0;
  // Plain TCP: what the socket did not take yet.
  std::vector<std::uint8_t> wbuf_;
  std::size_t whead_ = 0;
  std::size_t wlen_ = 0;
  bool waitingWrite_ = false;
  // TLS: the write in flight, and what gathers meanwhile.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> next_;
  bool writing_ = false;
  bool started_ = false;
  bool closed_ = false;
  SteadyClock::time_point idleSince_;
  std::optional<SteadyClock::time_point> partialSince_;
};

using TcpConnection = StreamConnection<tcp::socket>;
using TlsConnection = StreamConnection<TlsStream>;

} // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl>
{
  Impl(std::shared_ptr<asio::io_context> c, std::vector<udp::socket> udpSockets, tcp::acceptor t,
       RelayAddress address, std::string realm, AuthCallback auth, Options options)
      : ioc(std::move(c)), ctx(address, std::move(realm), std::move(auth), std::move(options)),
        acceptStrand(asio::make_strand(*ioc)), acceptor(std::move(t)), backoff(*ioc),
        conns(ctx.options.tcpPerSource), work(asio::make_work_guard(*ioc))
  {
    for (auto& u : udpSockets)
      udpFronts.push_back(std::make_unique<UdpFront>(ctx, *ioc, std::move(u)));
  }

  void accept()
  {
    auto strand = asio::make_strand(*ioc);
    acceptor.async_accept(
        strand, asio::bind_executor(acceptStrand, [this, strand](error_code ec, tcp::socket s) {
          if (stopping || !acceptor.is_open())
            return;
          if (!ec)
          {
            backingOff = false;
            adopt(std::move(s), strand);
          }
          else if (outOfResources(ec))
          {
            // The pending connection stays queued and the
            // listener stays readable: retrying at once
            // would spin. Wait, and say so once. (Plain
            // concatenation: formatting machinery is no
            // friend of a process out of descriptors.)
            if (!backingOff)
              common::logLine("relay: tcp accept: " + common::errorText(ec) + "; pausing new connections");
            backingOff = true;
            backoff.expires_after(ctx.options.acceptBackoff);
            backoff.async_wait(asio::bind_executor(acceptStrand, [this](error_code e) {
              if (!e && !stopping)
                accept();
            }));
            return;
          }
          else if (ec != asio::error::operation_aborted)
            common::logf("relay: tcp accept: {}", common::errorText(ec));
          accept();
        }));
  }

  void adopt(tcp::socket s, const Strand& strand)
  {
    error_code ec;
    const auto remote = s.remote_endpoint(ec);
    if (ec)
      return;
    // Refused connections are accepted and closed at once: left in the
    // backlog they would keep the listener readable and the queue full.
    if (!ctx.takeDescriptor())
    {
      counters().tcpRefused.add();
      return;
    }
    auto conn = std::make_shared<TcpConnection>(ctx, *ioc, std::move(s), strand, conns, asUdp(remote));
    if (!conns.admit(conn, remote.address()))
    {
      counters().tcpRefused.add();
      ctx.giveDescriptor();
      return; // its socket closes with it
    }
    asio::post(strand, [conn] { conn->start(); });
  }

  void adoptTls(TlsStream stream, std::string early)
  {
    // The HTTPS side runs every connection on a strand of its io_context;
    // the connection stays there, relayed sockets and all.
    const auto ex = stream.get_executor();
    const Strand* strand = ex.target<Strand>();
    error_code ec;
    const auto remote = lowestSocket(stream).remote_endpoint(ec);
    if (strand == nullptr || ec || stopping)
      return;
    if (!ctx.takeDescriptor())
    {
      counters().tcpRefused.add();
      return;
    }
    auto conn =
        std::make_shared<TlsConnection>(ctx, strand->get_inner_executor().context(), std::move(stream),
                                        *strand, conns, asUdp(remote), shared_from_this());
    if (!conns.admit(conn, remote.address()))
    {
      counters().tcpRefused.add();
      ctx.giveDescriptor();
      return;
    }
    asio::dispatch(conn->strand(), [conn, early = std::move(early)] { conn->start(early); });
  }

  std::shared_ptr<asio::io_context> ioc;
  Context ctx;
  std::vector<std::unique_ptr<UdpFront>> udpFronts;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  bool backingOff = false;
  ConnectionTable conns;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<common::IoThreads> threads;
  std::atomic<bool> stopping{false};
  std::mutex closeMu;
  bool closed = false;
  error_code udpCloseError;
  error_code tcpCloseError;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Server::AdoptTls(TlsStream stream, std::string early)
{
  impl_->adoptTls(std::move(stream), std::move(early));
}

common::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<asio::io_context> ioc,
                                                  udp::socket udpSocket, tcp::acceptor listener,
                                                  RelayAddress address, std::string realm, AuthCallback auth,
                                                  Options options)
{
  if (!ioc)
    return common::Error("relay: no io_context");
  if (!udpSocket.is_open())
    return common::Error("relay: udp socket is not open");
  if (!listener.is_open())
    return common::Error("relay: tcp listener is not open");
  if (!auth)
    return common::Error("relay: no authentication callback");
  // Relayed sockets are IPv4, so an IPv6 relay address would be a lie.
  if (!address.relay.is_v4() || address.relay.is_unspecified())
    return common::Error(
        fmt::format("relay: relay address {} is not a usable IPv4 address", address.relay.to_string()));
  if (!address.bind.is_v4())
    return common::Error(fmt::format("relay: bind address {} is not IPv4", address.bind.to_string()));
  if (options.threads == 0)
    options.threads = 1;
  if (options.maxDescriptors == 0)
  {
    rlimit lim{};
    const std::size_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                                 ? static_cast<std::size_t>(lim.rlim_cur)
                                 : std::size_t{1} << 20;
    const std::size_t keep = std::max<std::size_t>(32, soft / 4);
    options.maxDescriptors = soft > keep ? soft - keep : 1;
  }
  using std::chrono::milliseconds;
  for (auto* d : {&options.sweepInterval, &options.acceptBackoff})
    *d = std::max(*d, milliseconds(1));

  error_code ec;
  udpSocket.non_blocking(true, ec);
  if (ec)
    return common::Error::wrap("relay: udp socket", ec);
  // A larger receive buffer absorbs bursts the threads cannot drain at once.
  udpSocket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  udpSocket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);

  // One UDP socket per thread on the same port: the kernel keeps each
  // client's datagrams on one of them, so each socket's strand owns its
  // clients' allocations and the threads never share one. Sharing the port
  // this way is opened only after the caller bound it alone; the TCP
  // listener on the same port keeps a second relay out.
  std::vector<udp::socket> sockets;
  const auto local = udpSocket.local_endpoint(ec);
  const int one = 1;
  if (!ec && options.threads > 1 &&
      ::setsockopt(udpSocket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0)
  {
    for (unsigned n = 1; n < options.threads; ++n)
    {
      udp::socket sibling(*ioc);
      error_code e;
      sibling.open(local.protocol(), e);
      if (!e && ::setsockopt(sibling.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        e = error_code(errno, boost::system::system_category());
      if (!e)
        sibling.bind(local, e);
      if (!e)
        sibling.non_blocking(true, e);
      if (e)
        break; // fewer sockets, same service
      sibling.set_option(asio::socket_base::receive_buffer_size(4 << 20), e);
      sibling.set_option(asio::socket_base::send_buffer_size(4 << 20), e);
      sockets.push_back(std::move(sibling));
    }
  }
  sockets.insert(sockets.begin(), std::move(udpSocket));

  auto impl = std::make_shared<Server::Impl>(std::move(ioc), std::move(sockets), std::move(listener), address,
                                             std::move(realm), std::move(auth), std::move(options));
  Server::Impl& i = *impl;
  for (auto& f : i.udpFronts)
    asio::post(f->strand(), [front = f.get()] { front->start(); });
  asio::post(i.acceptStrand, [&i] { i.accept(); });
  i.threads.emplace(*i.ioc, i.ctx.options.threads, "relay: handler failed");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

common::Status Server::Close()
{
  if (!impl_)
    return {};
  Impl& i = *impl_;
  std::lock_guard lock(i.closeMu);
  if (i.closed)
    return {};
  if (i.threads && i.threads->runsHere())
    return common::Error("relay: Close called from a relay thread");
  i.closed = true;
  i.stopping = true;

  // Each socket is closed on the strand that owns it; the accept strand
  // also closes the connections, after which no new one can appear.
  for (std::size_t n = 0; n < i.udpFronts.size(); ++n)
    asio::post(i.udpFronts[n]->strand(), [&i, n] {
      const error_code ec = i.udpFronts[n]->close();
      if (n == 0)
        i.udpCloseError = ec;
    });
  asio::post(i.acceptStrand, [&i] {
    i.acceptor.close(i.tcpCloseError);
    i.backoff.cancel();
    for (auto& c : i.conns.takeAll())
      asio::post(c->strand(), [c] { c->close(); });
  });
  i.work.reset();
  if (i.threads)
    i.threads->join();
  i.ctx.reservations.closeAll();

  if (i.udpCloseError)
    return common::Error::wrap("relay: close udp", i.udpCloseError);
  if (i.tcpCloseError)
    return common::Error::wrap("relay: close tcp", i.tcpCloseError);
  return {};
}

Server::~Server()
{
  if (impl_)
    (void)Close();
}

} // namespace hub::turn
