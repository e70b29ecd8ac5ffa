/*
 * Lets a test run a Server inside its own process and talk to it over loopback sockets. TestServer
 * opens the listener, then runs the io_context on background threads until it is destroyed; its
 * port() is what tests hand to fetch() or TestHttpClient. The client sends bytes exactly as given
 * and collects input in pending_, which read() and readToClose() both consume. Socket and parse
 * errors are recorded as non-fatal test failures, so control returns to the test.
 */
#pragma once
// An in-process server on 127.0.0.1:0 and a blocking client for the tests.

#include "http/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <sys/time.h>

namespace hub::http::testing {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

/// A Server on 127.0.0.1 with an ephemeral port, run by two threads.
class TestServer
{
public:
  explicit TestServer(Router router, ServerOptions options = {})
  {
    if (options.addr.empty())
      options.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(ioc_, options, std::make_shared<const Router>(std::move(router)));
    auto opened = server_->open();
    if (!opened)
    {
      // No thread is started on this path and port() stays 0, so a test that expects trouble looks
      // at openError().
      error_ = opened.error().text();
      return;
    }
    // With port 0 the system picks the number, known only after opening. It is stored before the
    // threads start, so reading it needs no lock.
    port_ = server_->localEndpoint().port();
    server_->start([](common::Error) {});
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer()
  {
    // stop() makes run() return even with connections open; the joins then ensure that no handler
    // is running when the members are destroyed.
    ioc_.stop();
    for (auto& t : threads_)
      t.join();
  }
  unsigned short port() const { return port_; }
  const std::string& openError() const { return error_; }
  Server& server() { return *server_; }

private:
  // Declared before server_, which is built on it, and therefore destroyed after it.
  asio::io_context ioc_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::string error_;
};

/// A blocking connection whose every read gives up after `timeout`.
/// Plain sockets: Asio's blocking reads would poll past SO_RCVTIMEO.
class TestHttpClient
{
public:
  explicit TestHttpClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder in microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  ~TestHttpClient() { ::close(fd_); }
  int fd() const { return fd_; }
  // The destructor closes fd_, so a copy would close it twice.
  TestHttpClient(const TestHttpClient&) = delete;
  TestHttpClient& operator=(const TestHttpClient&) = delete;

  void send(std::string_view bytes)
  {
    while (!bytes.empty())
    {
      // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error instead of a SIGPIPE that would end the test process.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
      {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// Reads one response; `head` when it answers a HEAD request.
  bh::response<bh::string_body> read(bool head = false)
  {
    bh::response_parser<bh::string_body> p;
    p.body_limit(boost::none);
    // A HEAD response can announce a Content-Length with no body following; without this the
    // parser would wait for those bytes.
    p.skip(head);
    p.eager(true);
    for (;;)
    {
      if (!pending_.empty())
      {
        boost::system::error_code ec;
        auto used = p.put(asio::buffer(pending_), ec);
        // need_more only means that the data so far is incomplete.
        if (ec && ec != bh::error::need_more)
        {
          ADD_FAILURE() << "parsing the response: " << ec.message();
          return p.release();
        }
        // Only parsed bytes are removed; the rest may begin the next response on this connection.
        pending_.erase(0, used);
        if (p.is_done())
          return p.release();
        if (ec != bh::error::need_more && used > 0)
          continue;
      }
      if (!fill())
      {
        boost::system::error_code ec;
        // Completes a body that is delimited by the connection closing. Timeouts arrive here too,
        // and an incomplete message is reported.
        p.put_eof(ec);
        if (!p.is_done())
          ADD_FAILURE() << "connection ended before a whole response";
        return p.release();
      }
    }
  }

  /// Everything until the server closes (or the timeout passes), and whether it closed.
  std::pair<std::string, bool> readToClose()
  {
    while (fill())
    {}
    std::string out = std::move(pending_);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    pending_.clear();
    return {out, closed_};
  }

private:
  // One recv into pending_; false at end of stream, error or timeout.
  bool fill()
  {
    char buf[16384];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0)
    {
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // A reset counts as closed; a timeout does not.
    closed_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

/// One request on a fresh connection.
inline bh::response<bh::string_body> fetch(unsigned short port, std::string_view method,
                                           std::string_view target, std::string_view extraHeaders = {},
                                           std::string_view body = {})
{
  TestHttpClient c(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Each extra header must bring its own line ending, as in "Range: bytes=0-4\r\n", because the
  // blank line is added right after.
  req += extraHeaders;
  if (!body.empty())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  c.send(req);
  return c.read(method == "HEAD");
}

} // namespace hub::http::testing
