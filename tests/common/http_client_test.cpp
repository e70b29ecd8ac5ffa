/*
 * Runs the HTTP client against local mock servers, over plain TCP and TLS, and checks what the
 * server saw as well as what the caller got. Each request goes through one helper that drives the
 * client's coroutine on an event loop of its own and bounds the wait. An HTTP status of any kind
 * is a success here; errors are kept for bad URLs, failed connections, refused certificates,
 * oversized bodies, time limits and cancellation, and are told apart by their texts.
 */
#include "common/http_client.hpp"

#include "common/mock_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace hub::common {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asio = boost::asio;
using hub::testkit::MockHttpServer;
using hub::testkit::MockReply;
using hub::testkit::MockRequest;
using hub::testkit::runFor;

// The limit here is the test's own guard, apart from the client's timeLimit. When it expires
// runFor gives an empty result, which becomes an error text of its own, so a hang cannot be
// mistaken for a client timeout. cancelWhen lets a test cancel once a condition holds.
Result<HttpClientReply> sendFor(const HttpClient& client, HttpClientRequest req,
                                std::chrono::milliseconds limit = 5s,
                                std::function<bool()> cancelWhen = nullptr)
{
  asio::io_context ioc;
  auto out = runFor(ioc, client.send(std::move(req)), limit, std::move(cancelWhen));
  if (!out)
    return Error("test: request did not finish in time");
  return std::move(*out);
}

TEST(ParseUrl, Forms)
{
  struct Case
  {
    const char* in;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  // The scheme matches in any case, and a missing port follows from it. IPv6 brackets are removed
  // from the host, a query without a path gets a leading slash, a space is escaped, and the
  // fragment is dropped because it is not sent to servers.
  const Case cases[] = {
      {"http://example.com", false, "example.com", "80", "/"},
      {"HTTPS://example.com", true, "example.com", "443", "/"},
      {"http://127.0.0.1:8080/a/b?x=1", false, "127.0.0.1", "8080", "/a/b?x=1"},
      {"https://[::1]:9443/v1", true, "::1", "9443", "/v1"},
      {"http://h?q", false, "h", "80", "/?q"},
      {"http://h/a b#frag", false, "h", "80", "/a%20b"},
  };
  for (const auto& c : cases)
  {
    auto url = parseUrl(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().text();
    EXPECT_EQ(url->tls, c.tls) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->target, c.target) << c.in;
  }
  // Ports 0 and 65536 lie just outside the valid range. A line break in the path must be refused,
  // since it would end the request line and let the rest pass as a header.
  for (const char* bad :
       {"", "example.com", "ftp://h/", "http://", "http://:80/", "http://h:0/", "http://h:65536/",
        "http://h:x/", "http://u:p@h/", "http://[::1/", "http://h/a\r\nX: y"})
    EXPECT_FALSE(parseUrl(bad)) << bad;
}

TEST(HttpClient, PlainRequestAndReply)
{
  MockHttpServer mock([](const MockRequest& req) {
    MockReply r;
    r.status = req.target == "/missing" ? 404 : 201;
    r.reason = req.target == "/missing" ? "" : "Made It";
    r.headers = {{"X-Reply", "yes"}};
    r.body = "got " + req.method + " " + req.body;
    return r;
  });
  HttpClient client;

  auto reply = sendFor(client, {"POST", mock.baseUrl() + "/base/path?q=1", {{"X-Api-Key", "k1"}}, "hello"});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 201u);
  EXPECT_EQ(reply->reason, "Made It");
  EXPECT_EQ(reply->body, "got POST hello");
  EXPECT_THAT(reply->headers, ::testing::Contains(std::pair<std::string, std::string>{"X-Reply", "yes"}));

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/base/path?q=1");
  // The caller set only X-Api-Key; Host and Content-Length were added on the way. Host carries the
  // port because it is not the default one, and 5 is the size of hello.
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(mock.port()));
  EXPECT_EQ(seen[0].headers["x-api-key"], "k1");
  EXPECT_EQ(seen[0].headers["content-length"], "5");

  // Any status is a reply, not an error.
  auto missing = sendFor(client, {"GET", mock.baseUrl() + "/missing", {}, ""});
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404u);
  // The mock gave no reason for this status, and the standard text for 404 comes back.
  EXPECT_EQ(missing->reason, "Not Found");
}

TEST(HttpClient, TransportFailuresAreErrors)
{
  const hub::testkit::ClosedLoopbackPort closed;
  HttpClient client;
  auto refused = sendFor(client, {"GET", "http://127.0.0.1:" + std::to_string(closed.port()) + "/", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("connect: "));

  auto badUrl = sendFor(client, {"GET", "gopher://h/", {}, ""});
  ASSERT_FALSE(badUrl);
  EXPECT_THAT(badUrl.error().text(), HasSubstr("unsupported scheme"));
}

TEST(HttpClient, BodyLimit)
{
  MockHttpServer mock([](const MockRequest&) { return MockReply{200, "", {}, std::string(11, 'x'), false}; });
  HttpClientOptions opts;
  // The body has 11 bytes: a limit of 10 refuses it and 11 lets it through, so the limit itself is
  // still allowed.
  opts.bodyLimit = 10;
  auto reply = sendFor(HttpClient(opts), {"GET", mock.baseUrl() + "/", {}, ""});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text(), HasSubstr("reply body too large"));

  opts.bodyLimit = 11;
  EXPECT_TRUE(sendFor(HttpClient(opts), {"GET", mock.baseUrl() + "/", {}, ""}));
}

class TlsClient : public ::testing::Test
{
protected:
  hub::testkit::TestCertificate cert = hub::testkit::makeTestCertificate({"localhost"}, {"127.0.0.1"});
};

TEST_F(TlsClient, VerifiesChainAndHostName)
{
  MockHttpServer mock(
      [](const MockRequest&) {
        return MockReply{200, "", {}, "secure", false};
      },
      hub::testkit::serverTlsContext(cert));
  auto port = std::to_string(mock.port());
  HttpClientOptions trusting;
  trusting.tls = hub::testkit::clientTlsContextTrusting(cert);

  for (const std::string host : {"127.0.0.1", "localhost"})
  {
    auto reply = sendFor(HttpClient(trusting), {"GET", "https://" + host + ":" + port + "/", {}, ""});
    ASSERT_TRUE(reply) << host << ": " << reply.error().text();
    EXPECT_EQ(reply->body, "secure");
  }
  // Default settings use the system CA store, which knows nothing of this certificate.
  auto untrusted = sendFor(HttpClient(), {"GET", mock.baseUrl() + "/", {}, ""});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text(), HasSubstr("tls handshake"));
}

TEST_F(TlsClient, RefusesCertificateForAnotherName)
{
  auto other = hub::testkit::makeTestCertificate({"other.test"}, {});
  MockHttpServer mock([](const MockRequest&) { return MockReply{}; }, hub::testkit::serverTlsContext(other));
  HttpClientOptions trusting;
  // The client trusts this very certificate, so the chain is accepted and only the name other.test
  // can cause the failure.
  trusting.tls = hub::testkit::clientTlsContextTrusting(other);
  auto reply = sendFor(HttpClient(trusting), {"GET", mock.baseUrl() + "/", {}, ""});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text(), HasSubstr("tls handshake"));
  // The handshake fails before the request is written, so nothing of it may reach the handler.
  EXPECT_TRUE(mock.requests().empty());
}

// A server that never answers: the time limit or the caller's cancellation
// must end the request and close its connection, over plain and TLS alike.
TEST_F(TlsClient, HangingServerIsAbandoned)
{
  for (bool tls : {false, true})
  {
    SCOPED_TRACE(tls ? "tls" : "plain");
    MockHttpServer mock(
        [](const MockRequest&) {
          return MockReply{200, "", {}, "", true};
        },
        tls ? hub::testkit::serverTlsContext(cert) : nullptr);
    HttpClientOptions opts;
    opts.tls = hub::testkit::clientTlsContextTrusting(cert);

    // Each send below builds a new client from opts, so a change to timeLimit applies to the next
    // request. The 300 ms limit must fire well within the 3 s bound, which allows for slow
    // machines.
    opts.timeLimit = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto timedOut = sendFor(HttpClient(opts), {"GET", mock.baseUrl() + "/slow", {}, ""});
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().text(), "GET " + mock.baseUrl() + "/slow: time limit exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The count covers all requests to this mock so far, which is why it rises to 2 and 3 below.
    EXPECT_TRUE(mock.waitHangupsClosed(1, 3s));

    // Zero means no time limit: the request stays open until the caller cancels. That happens only
    // once the server has seen the second request, so the client is already waiting for the reply.
    opts.timeLimit = 0ms;
    auto cancelled = sendFor(HttpClient(opts), {"GET", mock.baseUrl() + "/slow", {}, ""}, 5s,
                             [&] { return mock.requests().size() >= 2; });
    ASSERT_FALSE(cancelled);
    EXPECT_THAT(cancelled.error().text(), HasSubstr("request cancelled"));
    EXPECT_TRUE(mock.waitHangupsClosed(2, 3s));

    // With a time limit armed too, the caller's cancellation still wins and reads as such.
    opts.timeLimit = 10s;
    // The client's 10 s limit is longer than the 5 s guard, so it cannot be what ends this
    // request.
    auto both = sendFor(HttpClient(opts), {"GET", mock.baseUrl() + "/slow", {}, ""}, 5s,
                        [&] { return mock.requests().size() >= 3; });
    ASSERT_FALSE(both);
    EXPECT_THAT(both.error().text(), HasSubstr("request cancelled"));
    EXPECT_TRUE(mock.waitHangupsClosed(3, 3s));
  }
}

} // namespace
} // namespace hub::common
