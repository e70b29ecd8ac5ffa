/*
 * Calls the status handler in process against a mock upstream and compares the JSON it answers
 * with expected text. The mock's callback looks up replies by path under a mutex, so a test
 * changes a reply first, then builds a client on the mock's address, wraps it in a handler and
 * calls it. The mock also records requests, which shows which lookups ran and in what order. The
 * clock-dependent fetchedAt is blanked before expected text is matched, but kept where two answers
 * are compared to show caching.
 */
#include "anyone/route.hpp"

#include "common/mock_http_server.hpp"
#include "http/route_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace hub::anyone {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testkit::MockHttpServer;
using testkit::MockReply;
using testkit::MockRequest;
namespace bhttp = boost::beast::http;

const std::string totalsOk = R"({"all":"9000","online":"7000"})";
const std::string relayOk = R"({"fingerprint":"FP","running":true,"consensus_weight":12345})";
// The empty tokenSymbol is deliberate input: the expected records carry "ANYONE" in its place.
const std::string rewardOk = R"({"date":"2026-12-01","amount":"12.5","tokenSymbol":""})";

// fetchedAt is the wall clock; the tests check its form and then blank it.
std::string withoutFetchedAt(const std::string& body)
{
  // A stamp in another form, such as one with fractions of a second, does not match and stays in
  // the body, so the comparison with "T" fails.
  static const std::regex stamp(R"("fetchedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  return std::regex_replace(body, stamp, R"("fetchedAt":"T")");
}

// A mock Anyone API: path -> reply, changeable between requests.
class AnyoneStatus : public ::testing::Test
{
protected:
  // Takes the same lock as the mock's callback, which reads this map while serving. An existing
  // path is overwritten.
  void route(const std::string& path, MockReply reply)
  {
    std::lock_guard lock(mu);
    replies[path] = std::move(reply);
  }

  std::vector<std::string> paths() const
  {
    std::vector<std::string> out;
    for (const auto& r : mock.requests())
      out.push_back(r.target);
    return out;
  }

  std::optional<http::Response> get(const http::Handler& h, std::string method = "GET",
                                    std::function<bool()> cancelWhen = nullptr)
  {
    return testkit::callHandler(h, testkit::makeRequest(method, "/anyone/status"), 10s,
                                std::move(cancelWhen));
  }

  std::string getBody(const http::Handler& h)
  {
    auto res = get(h);
    EXPECT_TRUE(res);
    // EXPECT_TRUE records the failure but goes on, and ASSERT_TRUE cannot be used in a function
    // that returns a value, so this return keeps the empty optional from being dereferenced.
    if (!res)
      return {};
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ((*res)[bhttp::field::content_type], "application/json");
    EXPECT_EQ((*res)["Access-Control-Allow-Origin"], "*");
    return res->body();
  }

  // The added slash is stripped by New, so apiBase in the expected records has none. A ttl of 0s
  // does not switch caching off: New turns it into 60s, so a second call on the same client is
  // answered from its cache.
  std::shared_ptr<StatusClient> client(std::string fingerprint, std::string wallet,
                                       std::chrono::nanoseconds ttl = 0s,
                                       std::chrono::milliseconds limit = 8s)
  {
    return New({mock.baseUrl() + "/", std::move(fingerprint), std::move(wallet), ttl}, limit);
  }

  // Declared with replies ahead of mock, so both exist before the server's callback can use them
  // and outlive it on destruction.
  std::mutex mu;
  std::map<std::string, MockReply> replies{
      {"/total-relays-latest", {200, "", {}, totalsOk, false}},
      {"/relays/FP", {200, "", {}, relayOk, false}},
      {"/api/rewards/FP", {200, "", {}, rewardOk, false}},
  };
  MockHttpServer mock{[this](const MockRequest& req) {
    std::lock_guard lock(mu);
    auto it = replies.find(req.target);
    return it == replies.end() ? MockReply{404, "", {}, "no", false} : it->second;
  }};
};

TEST_F(AnyoneStatus, NothingConfiguredFetchesNothing)
{
  for (auto h : {statusHandler(nullptr), statusHandler(client("", ""))})
    EXPECT_EQ(getBody(h), "{\"configured\":false}\n");
  EXPECT_TRUE(mock.requests().empty());
}

TEST_F(AnyoneStatus, FullRecord)
{
  // Totals are fetched first but come after the relay and reward parts in the record. The numeric
  // weight 12345 comes out as the string "12345".
  auto body = getBody(statusHandler(client("FP", "W")));
  EXPECT_EQ(withoutFetchedAt(body),
            R"({"configured":true,"fingerprint":"FP","wallet":"W","running":true,"consensusWeight":"12345",)"
            R"("latestReward":{"date":"2026-12-01","amount":"12.5","tokenSymbol":"ANYONE"},)"
            R"("network":{"online":"7000","all":"9000"},"apiBase":")" +
                mock.baseUrl() + R"(","fetchedAt":"T"})" + "\n");
  EXPECT_THAT(paths(), ElementsAre("/total-relays-latest", "/relays/FP", "/api/rewards/FP"));
  for (const auto& r : mock.requests())
    EXPECT_EQ(r.headers.at("accept"), "application/json");
}

TEST_F(AnyoneStatus, WalletOnlyLooksUpNetworkTotalsOnly)
{
  auto body = getBody(statusHandler(client("", "W")));
  EXPECT_EQ(withoutFetchedAt(body),
            R"({"configured":true,"wallet":"W","network":{"online":"7000","all":"9000"},"apiBase":")" +
                mock.baseUrl() + R"(","fetchedAt":"T"})" + "\n");
  EXPECT_THAT(paths(), ElementsAre("/total-relays-latest"));
}

// Each failure stays in its own part of the record.
TEST_F(AnyoneStatus, FailuresConfinedToTheirPart)
{
  struct Case
  {
    std::string path;
    MockReply reply;
    // Text after ",ERR:" is the start of the expected error value; without that mark no error is
    // expected.
    std::string expected; // the record between "wallet" and "apiBase"
  };
  const std::string fullReward =
      R"("latestReward":{"date":"2026-12-01","amount":"12.5","tokenSymbol":"ANYONE"})";
  const std::string fullNetwork = R"("network":{"online":"7000","all":"9000"})";
  const std::string fullRelay = R"("running":true,"consensusWeight":"12345")";
  // Relay failures show up in error, while failed totals or reward lookups just drop their part. A
  // 204 counts as a failure too. Odd values are judged field by field: running 0 becomes false and
  // the weight "77" stays as it is, but "idle" and null are left out without an error. Totals with
  // a numeric all lose the whole network part, while {} leaves an empty one. A reward amount of 0
  // is kept as "0", yet an empty date with a null amount drops the reward.
  const Case cases[] = {
      {"/relays/FP", {404, "", {}, "", false}, fullReward + "," + fullNetwork + ",ERR:relay: status 404"},
      {"/relays/FP", {204, "", {}, "", false}, fullReward + "," + fullNetwork + ",ERR:relay: status 204"},
      {"/relays/FP", {200, "", {}, "<html>", false}, fullReward + "," + fullNetwork + ",ERR:relay: decode: "},
      {"/relays/FP",
       {200, "", {}, R"({"fingerprint":7})", false},
       fullReward + "," + fullNetwork + ",ERR:relay: decode: fingerprint: not a string"},
      {"/relays/FP",
       {200, "", {}, R"({"running":"idle","consensus_weight":null})", false},
       fullReward + "," + fullNetwork},
      {"/relays/FP",
       {200, "", {}, R"({"running":0,"consensus_weight":"77"})", false},
       R"("running":false,"consensusWeight":"77",)" + fullReward + "," + fullNetwork},
      {"/total-relays-latest",
       {200, "", {}, R"({"all":9000,"online":"7000"})", false},
       fullRelay + "," + fullReward},
      {"/total-relays-latest",
       {200, "", {}, R"({})", false},
       fullRelay + "," + fullReward + R"(,"network":{})"},
      {"/total-relays-latest", {503, "", {}, "", false}, fullRelay + "," + fullReward},
      {"/api/rewards/FP", {500, "", {}, "", false}, fullRelay + "," + fullNetwork},
      {"/api/rewards/FP",
       {200, "", {}, R"({"date":"","amount":null,"tokenSymbol":"X"})", false},
       fullRelay + "," + fullNetwork},
      {"/api/rewards/FP",
       {200, "", {}, R"({"amount":0})", false},
       fullRelay + R"(,"latestReward":{"amount":"0","tokenSymbol":"ANYONE"},)" + fullNetwork},
      {"/api/rewards/FP",
       {200, "", {}, R"({"date":"d","tokenSymbol":"ANYX"})", false},
       fullRelay + R"(,"latestReward":{"date":"d","tokenSymbol":"ANYX"},)" + fullNetwork},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.path + " " + c.reply.body + " " + std::to_string(c.reply.status));
    auto saved = replies;
    route(c.path, c.reply);
    auto body = getBody(statusHandler(client("FP", "W")));
    {
      std::lock_guard lock(mu);
      // Each case thus replaces one reply of the healthy table, whatever the case before it set.
      replies = saved;
    }
    auto prefix = std::string(R"({"configured":true,"fingerprint":"FP","wallet":"W",)");
    ASSERT_TRUE(body.starts_with(prefix)) << body;
    auto rest = body.substr(prefix.size());
    auto apiBase = rest.find(R"("apiBase":)");
    ASSERT_NE(apiBase, std::string::npos) << body;
    std::string middle = rest.substr(0, apiBase);
    // The cut before "apiBase" leaves the comma that separated it from the last part.
    if (!middle.empty() && middle.back() == ',')
      middle.pop_back();
    auto errorAt = body.find(R"("error":")");
    // 9 is the length of "error":" with its quotes. The value is then cut at the last quote in the
    // body, so an escaped quote inside the message does not shorten it.
    std::string error = errorAt == std::string::npos ? "" : body.substr(errorAt + 9);
    if (!error.empty())
      error.resize(error.rfind('"'));

    auto expectedErrorAt = c.expected.find(",ERR:");
    if (expectedErrorAt == std::string::npos)
    {
      EXPECT_EQ(middle, c.expected);
      EXPECT_EQ(error, "");
    }
    else
    {
      EXPECT_EQ(middle, c.expected.substr(0, expectedErrorAt));
      EXPECT_TRUE(error.starts_with(c.expected.substr(expectedErrorAt + 5))) << error;
    }
  }
}

TEST_F(AnyoneStatus, CachedForItsLife)
{
  route("/relays/FP", {404, "", {}, "", false});
  auto h = statusHandler(client("FP", "", 60s));
  auto first = getBody(h);
  auto second = getBody(h);
  EXPECT_EQ(first, second); // same fetchedAt, the failure included
  EXPECT_NE(first.find("relay: status 404"), std::string::npos);
  // One fetch makes three lookups: the relay's 404 does not stop the reward lookup, and the second
  // call adds none.
  EXPECT_EQ(mock.requests().size(), 3u);

  auto shortLived = statusHandler(client("FP", "", 1ms));
  getBody(shortLived);
  std::this_thread::sleep_for(5ms);
  getBody(shortLived);
  // The life of 1ms has run out after the 5ms sleep, so both calls fetch: 3 + 2 * 3 = 9.
  EXPECT_EQ(mock.requests().size(), 9u);
}

TEST_F(AnyoneStatus, SilentUpstreamBoundedByTimeLimit)
{
  route("/total-relays-latest", {200, "", {}, "", true});
  route("/relays/FP", {200, "", {}, "", true});
  auto start = std::chrono::steady_clock::now();
  // The limit applies to each lookup anew: two silent ones use up 200ms each, and the reward is
  // still fetched afterwards.
  auto body = getBody(statusHandler(client("FP", "", 0s, 200ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(withoutFetchedAt(body),
            R"({"configured":true,"fingerprint":"FP",)"
            R"("latestReward":{"date":"2026-12-01","amount":"12.5","tokenSymbol":"ANYONE"},"apiBase":")" +
                mock.baseUrl() + R"(","fetchedAt":"T","error":"relay: GET )" + mock.baseUrl() +
                R"(/relays/FP: time limit exceeded"})" + "\n");
  EXPECT_TRUE(mock.waitHangupsClosed(2, 3s));
}

TEST_F(AnyoneStatus, CallerLeavingFailsTheFetchWhichIsCached)
{
  route("/total-relays-latest", {200, "", {}, "", true});
  // Both handlers below are built on this one client, which shows that the cached record belongs
  // to the client and not to a handler.
  auto c = client("FP", "W");
  auto start = std::chrono::steady_clock::now();
  get(statusHandler(c), "GET", [&] { return !mock.requests().empty(); });
  // Well under the client's default limit of 8s, so it was the cancellation that ended the silent
  // lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(mock.waitHangupsClosed(1, 3s));

  // The later lookups never started, and the record so made is served from the cache.
  auto body = getBody(statusHandler(c));
  EXPECT_THAT(paths(), ElementsAre("/total-relays-latest"));
  EXPECT_EQ(withoutFetchedAt(body), R"({"configured":true,"fingerprint":"FP","wallet":"W","apiBase":")" +
                                        mock.baseUrl() +
                                        R"(","fetchedAt":"T","error":"relay: request cancelled"})" + "\n");
}

TEST_F(AnyoneStatus, MethodsAndCors)
{
  auto h = statusHandler(client("FP", ""));
  // Method names are matched with their case, so "get" is refused. Refusals carry the CORS headers
  // as well, and no method here reaches the upstream.
  const std::tuple<std::string, unsigned, std::string> cases[] = {
      {"OPTIONS", 204, ""},
      {"POST", 405, "GET only\n"},
      {"HEAD", 405, "GET only\n"},
      {"get", 405, "GET only\n"},
  };
  for (const auto& [method, status, body] : cases)
  {
    auto res = get(h, method);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), status) << method;
    EXPECT_EQ(res->body(), body) << method;
    EXPECT_EQ((*res)["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ((*res)["Access-Control-Allow-Methods"], "GET, OPTIONS");
    EXPECT_EQ((*res)["Access-Control-Allow-Headers"], "content-type");
  }
  EXPECT_TRUE(mock.requests().empty());
}

} // namespace
} // namespace hub::anyone
