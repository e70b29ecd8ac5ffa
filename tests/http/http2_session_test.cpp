#include "http/http2_session.hpp"

#include "http/health.hpp"
#include "support/certificate.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

using namespace hub::http;
using namespace hub::http::testing;
using hub::test::makeSelfSignedCertificate;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<Response> bodySize(const Request& req)
{
  Response res{bh::status::ok, req.version()};
  res.body() = std::to_string(req.body().size());
  co_return res;
}

// An HTTP/2 client over TLS on a blocking socket, driven by hand: requests
// whose body stops after a prefix, PINGs, and a pump that reads for a
// bounded time while recording what the server did to each stream.
class H2Client
{
public:
  /// `takeNothing`: the client never reopens a window, so at most the
  /// first 64 KiB of any reply can reach it.
  explicit H2Client(unsigned short port, bool takeNothing = false)
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setTimeout(5000ms);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
      ADD_FAILURE() << "TLS handshake failed";
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), len), "h2");
    setTimeout(50ms); // reads come back often, so the pump keeps its own time

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            static_cast<H2Client*>(ud)->status_[f->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
          static_cast<H2Client*>(ud)->closed_[id] = code;
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, takeNothing ? 1 : 0);
    // nghttp2 refuses to send a header block whose decoded size passes
    // 64 KiB; a hostile client has no such scruple.
    nghttp2_option_set_max_send_header_block_length(opt, 4u << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client()
  {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  /// A POST announcing `length` bytes of which only `prefix` is ever sent.
  std::int32_t stalledPost(const std::string& path, std::size_t length, std::string prefix)
  {
    prefix_ = std::move(prefix);
    std::string len = std::to_string(length);
    const nghttp2_nv nva[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", "h"),
                              nv(":path", path), nv("content-length", len)};
    nghttp2_data_provider prd{};
    prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t n, std::uint32_t*,
                           nghttp2_data_source*, void* ud) -> ssize_t {
      auto& rest = static_cast<H2Client*>(ud)->prefix_;
      if (rest.empty())
        return NGHTTP2_ERR_DEFERRED;
      n = std::min(n, rest.size());
      std::memcpy(buf, rest.data(), n);
      rest.erase(0, n);
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(session_, nullptr, nva, std::size(nva), &prd, nullptr);
  }
  /// A POST whose header carries `copies` fields "x-big" of `valueSize`
  /// bytes each (HPACK sends the repeats as table references) and whose
  /// body never comes.
  std::int32_t stalledBigHeader(const std::string& path, std::size_t copies, std::size_t valueSize)
  {
    static const std::string bigName = "x-big";
    bigValue_ = std::string(valueSize, 'v');
    std::vector<nghttp2_nv> nva = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", "h"),
                                   nv(":path", path)};
    for (std::size_t i = 0; i < copies; ++i)
      nva.push_back(nv(bigName, bigValue_));
    nghttp2_data_provider prd{};
    prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                           nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
  }
  std::int32_t get(const std::string& path)
  {
    const nghttp2_nv nva[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "h"),
                              nv(":path", path)};
    return nghttp2_submit_request(session_, nullptr, nva, std::size(nva), nullptr, nullptr);
  }
  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

  /// Sends what is pending and reads for at most `limit`, until `done`
  /// holds or the server ends the connection. Returns whether `done` held.
  bool pump(std::chrono::milliseconds limit, const std::function<bool()>& done,
            std::chrono::milliseconds pingEvery = 0ms)
  {
    const auto end = Clock::now() + limit;
    auto nextPing = Clock::now() + pingEvery;
    while (!ended_ && Clock::now() < end)
    {
      if (pingEvery > 0ms && Clock::now() >= nextPing)
      {
        ping();
        nextPing = Clock::now() + pingEvery;
      }
      flush();
      if (done())
        return true;
      unsigned char buf[16384];
      int n = SSL_read(ssl_, buf, static_cast<int>(sizeof buf));
      if (n > 0)
      {
        if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0)
          ended_ = true;
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ &&
          !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
        ended_ = true;
    }
    return done();
  }

  bool ended() const { return ended_; }
  /// When the client last sent anything: the server cannot have heard from
  /// it later than that.
  Clock::time_point lastWrite() const { return lastWrite_; }
  std::optional<std::uint32_t> closed(std::int32_t id) const
  {
    auto it = closed_.find(id);
    return it == closed_.end() ? std::nullopt : std::optional(it->second);
  }
  int status(std::int32_t id) const { return status_.count(id) ? status_.at(id) : 0; }

private:
  static nghttp2_nv nv(std::string_view n, std::string_view v)
  {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  void setTimeout(std::chrono::milliseconds t)
  {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void flush()
  {
    for (;;)
    {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0)
        return;
      if (SSL_write(ssl_, data, static_cast<int>(n)) != n)
      {
        ended_ = true;
        return;
      }
      lastWrite_ = Clock::now();
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::string prefix_;
  std::string bigValue_;
  bool ended_ = false;
  Clock::time_point lastWrite_;
  std::map<std::int32_t, std::uint32_t> closed_;
  std::map<std::int32_t, int> status_;
};

class Http2Timing : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir_ = fs::temp_directory_path() / ("hub-http2-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    EXPECT_TRUE(makeSelfSignedCertificate(dir_ / "cert.pem", dir_ / "key.pem"));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static TestServer serve(std::chrono::seconds bodyTimeout, std::chrono::seconds idleTimeout,
                          std::chrono::seconds writeTimeout = 60s)
  {
    ServerOptions o;
    o.tls = true;
    o.tlsCert = (dir_ / "cert.pem").string();
    o.tlsKey = (dir_ / "key.pem").string();
    o.bodyTimeout = bodyTimeout;
    o.idleTimeout = idleTimeout;
    o.writeTimeout = writeTimeout;
    Router r;
    r.handle("/healthz", healthHandler());
    r.handle("/big", [](const Request& req) -> asio::awaitable<Response> {
      Response res{bh::status::ok, req.version()};
      res.body() = std::string(1 << 20, 'b');
      co_return res;
    });
    r.handle("/body", &bodySize, Body::upTo(1 << 20));
    return TestServer(std::move(r), o);
  }

  static inline fs::path dir_;
};

} // namespace

TEST_F(Http2Timing, StalledBodyIsResetAfterTheBodyDeadline)
{
  auto srv = serve(1s, 30s);
  ASSERT_EQ(srv.openError(), "");
  H2Client c(srv.port());
  const auto start = Clock::now();
  auto id = c.stalledPost("/body", 1000, std::string(10, 'x'));
  ASSERT_GT(id, 0);
  // The client keeps talking, so only the body deadline can end the stream.
  EXPECT_TRUE(c.pump(
      10s, [&] { return c.closed(id).has_value(); }, 200ms));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(c.closed(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(c.status(id), 0); // reset unanswered
  // Only the stream ended: the connection still serves.
  ASSERT_FALSE(c.ended());
  auto health = c.get("/healthz");
  EXPECT_TRUE(c.pump(5s, [&] { return c.closed(health).has_value(); }));
  EXPECT_EQ(c.status(health), 200);
}

TEST_F(Http2Timing, IdleTimerCountsProgressNotPingsOrOpenStreams)
{
  // The body deadline is far away: only the idle timer can end these. A
  // stream that makes no progress keeps nothing open, and neither do PINGs.
  auto srv = serve(60s, 2s);
  ASSERT_EQ(srv.openError(), "");
  struct Case
  {
    const char* name;
    std::chrono::milliseconds pingEvery;
  };
  const Case cases[] = {
      {"a stalled stream and silence", 0ms},
      {"a stalled stream and a client that only pings", 200ms},
  };
  for (const auto& k : cases)
  {
    SCOPED_TRACE(k.name);
    H2Client c(srv.port());
    auto id = c.stalledPost("/body", 1000, std::string(10, 'x'));
    ASSERT_GT(id, 0);
    c.pump(300ms, [] { return false; });
    const auto lastProgress = c.lastWrite();
    EXPECT_TRUE(c.pump(
        10s, [&] { return c.ended(); }, k.pingEvery));
    EXPECT_GE(Clock::now() - lastProgress, 1900ms);
    EXPECT_LT(Clock::now() - lastProgress, 6s);
    EXPECT_NE(c.closed(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL)); // not the body deadline
  }
}

TEST_F(Http2Timing, AnsweredStreamTheClientKeepsOpenIsClosed)
{
  auto srv = serve(60s, 60s);
  ASSERT_EQ(srv.openError(), "");
  H2Client c(srv.port());
  // /healthz takes no body: it is answered at once, and the body the
  // client still announces is of no use to anyone.
  auto id = c.stalledPost("/healthz", 1000, "x");
  EXPECT_TRUE(c.pump(5s, [&] { return c.closed(id).has_value(); }));
  EXPECT_EQ(c.status(id), 200);
  EXPECT_EQ(c.closed(id), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(c.ended());
}

TEST_F(Http2Timing, DecodedHeadersAreBoundedPerConnection)
{
  auto srv = serve(60s, 60s);
  ASSERT_EQ(srv.openError(), "");
  H2Client c(srv.port());
  // About 880 KB decoded each from a few KB on the wire (HPACK indexes a
  // field up to three quarters of its 4 KiB table). The first waits
  // for its body and keeps its header; the connection has no room for a
  // second such header while it does.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(c.stalledBigHeader("/body", 300, 2900));
  EXPECT_TRUE(c.pump(5s, [&] {
    for (std::size_t i = 1; i < ids.size(); ++i)
      if (c.status(ids[i]) == 0)
        return false;
    return true;
  }));
  EXPECT_EQ(c.status(ids[0]), 0); // still waiting for its body
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(c.status(ids[i]), 431) << i;
  // Small requests still pass: the connection holds a header, not a grudge.
  auto health = c.get("/healthz");
  EXPECT_TRUE(c.pump(5s, [&] { return c.status(health) != 0; }));
  EXPECT_EQ(c.status(health), 200);
}

TEST_F(Http2Timing, ReplyTheClientTakesNothingOfIsReset)
{
  auto srv = serve(60s, 60s, 1s);
  ASSERT_EQ(srv.openError(), "");
  H2Client c(srv.port(), true);
  const auto start = Clock::now();
  auto id = c.get("/big");
  // The client talks, so neither the idle timer nor a blocked socket write
  // is in play: the reply alone makes no progress.
  EXPECT_TRUE(c.pump(
      10s, [&] { return c.closed(id).has_value(); }, 200ms));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(c.status(id), 200);
  EXPECT_EQ(c.closed(id), std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_FALSE(c.ended());
}
