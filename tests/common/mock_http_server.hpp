/*
 * The server runs its own io_context on its own thread: acceptLoop spawns a coroutine for each
 * connection, and serve reads a request, asks the handler for a reply, records the request, then
 * answers or hangs. Test threads see recorded requests and closed hangs under a mutex, with a
 * condition variable for bounded waits. runFor drives the client side on the calling thread. A
 * certificate from makeTestCertificate goes to both context helpers: one presents it, the other
 * trusts it.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of outbound clients, plain
// or TLS, plus helpers to run a coroutine on a bounded io_context and to make
// a throwaway self-signed certificate.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hub::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

struct MockRequest
{
  std::string method;
  std::string target;
  // A map keeps one value for each name, so of a repeated header only the last value remains.
  std::map<std::string, std::string> headers; // names lower-cased
  std::string body;
};

// The defaults send an empty 200. With hang set, the other fields are not used.
struct MockReply
{
  unsigned status = 200;
  std::string reason; // empty: Beast's text for the status
  // Applied with set(), so a later entry replaces an earlier one of the same name; two Set-Cookie
  // entries would send only the second.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false; // never answer; wait for the client to close
};

// The handler runs on the server's thread, not the test's. Test state it shares needs its own
// locking, and a handler that blocks holds up all connections, since one thread serves them.
class MockHttpServer
{
public:
  using Handler = std::function<MockReply(const MockRequest&)>;

  explicit MockHttpServer(Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : handler_(std::move(handler)), tls_(std::move(tls))
  {
    // Port 0 lets the system pick a free port. It is read back before the thread starts, and the
    // socket already listens when the constructor returns, so a client can connect at once.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before run() is called: a context without work would return from run() immediately
    // and end the thread.
    asio::co_spawn(ioc_, acceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~MockHttpServer()
  {
    // stop() makes run() return even with coroutines still waiting on sockets. The join must come
    // before the members are destroyed, because the thread uses them.
    ioc_.stop();
    thread_.join();
  }

  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string baseUrl() const
  {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<MockRequest> requests() const
  {
    // Returns a copy, since the server thread may append to the vector as soon as the lock is
    // released.
    std::lock_guard lock(mu_);
    return requests_;
  }

  /// Waits (bounded) until `n` requests that were left hanging have seen
  /// their connection closed by the client.
  bool waitHangupsClosed(std::size_t n, std::chrono::milliseconds limit)
  {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a hangup counted before this call is not missed.
    // The result is false if the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return hangupsClosed_ >= n; });
  }

  /// Waits (bounded) until `n` requests have arrived.
  bool waitRequests(std::size_t n, std::chrono::milliseconds limit)
  {
    std::unique_lock lock(mu_);
    // A request counts once the handler has returned for it, but before its reply is written, so
    // seeing it here does not mean the client has been answered.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

private:
  asio::awaitable<void> acceptLoop()
  {
    for (;;)
    {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // as_tuple delivers errors as values instead of exceptions. An accept error ends only this
      // loop; connections already being served go on.
      if (ec)
        co_return;
      if (tls_)
      {
        // The coroutine holds the stream through the shared pointer, so the connection stays open
        // until serving ends and closes with it.
        auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls_);
        asio::co_spawn(ioc_, serveTls(this, stream), [](std::exception_ptr) {});
      }
      else
      {
        auto stream = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        asio::co_spawn(ioc_, serve(this, stream), [](std::exception_ptr) {});
      }
    }
  }

  static asio::awaitable<void> serveTls(MockHttpServer* self,
                                        std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream)
  {
    auto [ec] =
        co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate ends here, so no request is recorded for it.
    if (ec)
      co_return;
    co_await serve(self, stream);
  }

  template <class Stream>
  static asio::awaitable<void> serve(MockHttpServer* self, std::shared_ptr<Stream> stream)
  {
    // Kept across rounds: a read may take in bytes of the next request, and those must still be
    // there when the loop comes back.
    beast::flat_buffer buffer;
    for (;;)
    {
      // A fresh message each round keeps the previous request's headers and body out of this one.
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(*stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      MockRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req)
      {
        std::string name(f.name_string());
        for (auto& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(f.value());
      }
      // Called without the lock, so the handler may call requests() itself; it then sees the
      // earlier requests, not this one. If it throws, the request is not recorded and the
      // connection closes without a reply.
      MockReply reply = self->handler_(seen);
      {
        std::lock_guard lock(self->mu_);
        self->requests_.push_back(std::move(seen));
      }
      self->cv_.notify_all();

      if (reply.hang)
      {
        // The client must give up: any read result (EOF, reset) means it did.
        std::array<char, 256> scratch;
        // Bytes the client still sends are read and thrown away; only an error ends the wait.
        for (;;)
        {
          auto [rec, got] =
              co_await stream->async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
          if (rec)
            break;
        }
        {
          std::lock_guard lock(self->mu_);
          ++self->hangupsClosed_;
        }
        self->cv_.notify_all();
        co_return;
      }

      // 11 is Beast's notation for HTTP/1.1.
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
      if (!reply.reason.empty())
        res.reason(reply.reason);
      for (auto& [name, value] : reply.headers)
        res.set(name, value);
      res.body() = reply.body;
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      // Follows the client's wish: after "Connection: close" the loop ends below, otherwise the
      // same connection serves the next request.
      res.keep_alive(req.keep_alive());
      auto [wec, written] = co_await bhttp::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive())
        co_return;
    }
  }

  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MockRequest> requests_;
  std::size_t hangupsClosed_ = 0;
  unsigned short port_ = 0;
  // Members are destroyed in reverse order: the acceptor goes while its context still exists, and
  // the context frees leftover coroutines while the TLS context and the handler are still there.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

/// Runs `task` on `ioc` until it finishes or `limit` passes. nullopt means it
/// did not finish; an exception it threw is rethrown. With `cancelWhen`, the
/// task's cancellation slot gets terminal cancellation as soon as
/// `cancelWhen()` turns true (as the HTTP server does when a caller leaves).
template <class T>
std::optional<T> runFor(asio::io_context& ioc, asio::awaitable<T> task, std::chrono::milliseconds limit,
                        std::function<bool()> cancelWhen = nullptr)
{
  asio::cancellation_signal signal;
  asio::cancellation_signal* cancel = cancelWhen ? &signal : nullptr;
  bool cancelled = false;
  std::optional<T> result;
  std::exception_ptr failure;
  // T must be default-constructible, because Asio passes a default value along with the exception
  // when the task throws.
  auto done = [&](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      result.emplace(std::move(value));
  };
  if (cancel)
    asio::co_spawn(ioc, std::move(task), asio::bind_cancellation_slot(cancel->slot(), done));
  else
    asio::co_spawn(ioc, std::move(task), done);
  // A context that ran out of work stays stopped, and run_one_for would return at once. restart()
  // lets the same ioc serve several runFor calls.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && !failure && std::chrono::steady_clock::now() < deadline)
  {
    // Waits at most 20 ms, so the deadline and cancelWhen are checked even while no handler is
    // ready.
    ioc.run_one_for(std::chrono::milliseconds(20));
    if (cancel && !cancelled && !result && !failure && cancelWhen())
    {
      // Cancellation is emitted once. The loop then goes on, giving the task until the deadline to
      // unwind and report its result.
      cancelled = true;
      cancel->emit(asio::cancellation_type::terminal);
    }
  }
  if (failure)
    std::rethrow_exception(failure);
  return result;
}

/// A loopback port nothing listens on for as long as this lives: the socket
/// holds the port, so nothing else can take it meanwhile, and never listens,
/// so a connection to it is refused.
class ClosedLoopbackPort
{
public:
  ClosedLoopbackPort() : socket_(ioc_)
  {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  unsigned short port() const { return socket_.local_endpoint().port(); }

private:
  // Never run; the socket just needs a context, which must be declared first to outlive it.
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
};

/// A self-signed certificate (EC P-256) for the given DNS names and IP
/// addresses, as PEM texts.
struct TestCertificate
{
  std::string certPem;
  std::string keyPem;
};

// Throws std::runtime_error if making the key, an extension or the signature fails.
inline TestCertificate makeTestCertificate(const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ips)
{
  auto fail = [](const char* what) { throw std::runtime_error(what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key)
    fail("keygen");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour ago to one hour ahead, so a freshly made certificate is not rejected as
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, which owns it, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hub test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& d : dnsNames)
    san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips)
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE marks it as an authority, since clients load this same certificate as their trust
  // root.
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"}})
  {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
      fail("extension");
    // X509_add_ext stores a copy, so the extension is freed right after; -1 appends it at the end.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    fail("sign");

  auto toPem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // The bytes belong to the BIO and are not NUL-terminated, so they are copied by length before
    // it is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  TestCertificate out;
  out.certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  // Without a cipher the key is written unencrypted, so serverTlsContext can load it without a
  // password.
  out.keyPem =
      toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

inline std::shared_ptr<asio::ssl::context> serverTlsContext(const TestCertificate& cert)
{
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.certPem));
  ctx->use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
  return ctx;
}

inline std::shared_ptr<asio::ssl::context> clientTlsContextTrusting(const TestCertificate& cert)
{
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(cert.certPem));
  // This verifies the chain only. Matching the host name against the certificate's names must be
  // set up separately by the client.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

} // namespace hub::testkit
