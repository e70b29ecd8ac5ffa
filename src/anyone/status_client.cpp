/*
 * Builds the relay status record from up to three GETs, made one after another, and keeps the
 * latest record until it expires. Status() returns the cached copy or runs fetch(), which makes
 * each lookup through getJSON(); New() first normalises the settings they rely on.
 */
#include "anyone/status_client.hpp"

#include "anyone/counters.hpp"
#include "common/time.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <vector>

namespace hub::anyone {

namespace {

namespace asio = boost::asio;
using common::Error;

constexpr std::chrono::seconds defaultCacheTTL{60};

} // namespace

StatusClient::StatusClient(Config config, common::HttpClientOptions httpOptions)
    : cfg_(std::move(config)), http_(std::move(httpOptions))
{}

bool StatusClient::Enabled() const noexcept
{
  return !cfg_.Fingerprint.empty() || !cfg_.Wallet.empty();
}

bool Enabled(const std::shared_ptr<StatusClient>& client) noexcept
{
  return client && client->Enabled();
}

asio::awaitable<Status> StatusClient::Status()
{
  // Returned before the counter and the cache are touched, so a disabled client sends no requests.
  if (!Enabled())
  {
    anyone::Status off;
    co_return off;
  }
  counters().lookups.add();
  {
    // The lock ends with this block, before the co_await below. Callers that miss at the same
    // moment therefore each fetch, and the last to finish sets the cache.
    std::lock_guard lock(mu_);
    if (cached_ && std::chrono::steady_clock::now() < expires_)
    {
      counters().cacheHits.add();
      co_return *cached_;
    }
  }
  anyone::Status fresh = co_await fetch();
  {
    std::lock_guard lock(mu_);
    cached_ = fresh;
    // Counted from the end of the fetch, so slow lookups do not shorten the record's life. A
    // record holding an error is kept just as long.
    expires_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.CacheTTL);
  }
  co_return fresh;
}

// Each failing path adds one to the failure counter: no reply, a status other than 200 (even 204),
// or a body fromJSON refuses.
template <class Reply> asio::awaitable<common::Result<Reply>> StatusClient::getJSON(std::string path) const
{
  common::HttpClientRequest req;
  req.method = "GET";
  req.url = cfg_.APIBase + path;
  req.headers = {{"Accept", "application/json"}};
  auto reply = co_await http_.send(std::move(req));
  auto& failures = counters().failures;
  if (!reply)
  {
    failures.add();
    co_return reply.error();
  }
  if (reply->status != 200)
  {
    failures.add();
    co_return Error(fmt::format("status {}", reply->status));
  }
  Reply out;
  auto st = fromJSON(reply->body, out);
  if (!st)
  {
    failures.add();
    co_return st.error();
  }
  co_return out;
}

asio::awaitable<Status> StatusClient::fetch() const
{
  anyone::Status s;
  s.Configured = true;
  s.Fingerprint = cfg_.Fingerprint;
  s.Wallet = cfg_.Wallet;
  s.APIBase = cfg_.APIBase;
  s.FetchedAt = common::formatUtc(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");

  // Once the caller is gone, co_await would throw instead of starting the
  // next lookup; ask first, so that lookup fails like any other and the
  // record is still made.
  auto cs = co_await asio::this_coro::cancellation_state;
  const Error gone("request cancelled");

  // Starting from the error means a skipped lookup looks failed, yet it never enters getJSON and
  // so is not counted.
  common::Result<TotalsReply> totals = gone;
  if (cs.cancelled() == asio::cancellation_type::none)
    totals = co_await getJSON<TotalsReply>("/total-relays-latest");
  // A failed totals lookup only leaves Network absent; it adds nothing to Error.
  if (totals)
    s.Network = anyone::Network{totals->Online, totals->All};

  std::vector<std::string> failures;
  if (!cfg_.Fingerprint.empty())
  {
    common::Result<RelayReply> relay = gone;
    if (cs.cancelled() == asio::cancellation_type::none)
      relay = co_await getJSON<RelayReply>("/relays/" + cfg_.Fingerprint);
    if (!relay)
      failures.push_back(Error::wrap("relay", relay.error()).text());
    else
    {
      s.Running = coerceBool(relay->Running);
      s.ConsensusWeight = coerceScalar(relay->ConsensusWeight);
    }

    common::Result<RewardReply> reward = gone;
    if (cs.cancelled() == asio::cancellation_type::none)
      reward = co_await getJSON<RewardReply>("/api/rewards/" + cfg_.Fingerprint);
    if (reward)
    {
      auto amount = coerceScalar(reward->Amount);
      // A date or an amount is enough for a reward; a reply with only a token symbol is dropped.
      if (!reward->Date.empty() || !amount.empty())
        s.LatestReward =
            Reward{reward->Date, amount, reward->TokenSymbol.empty() ? "ANYONE" : reward->TokenSymbol};
    }
  }

  for (std::size_t i = 0; i < failures.size(); ++i)
    s.Error += (i ? "; " : "") + failures[i];
  co_return s;
}

std::shared_ptr<StatusClient> New(Config config, std::chrono::milliseconds requestLimit,
                                  std::shared_ptr<boost::asio::ssl::context> tls)
{
  if (config.APIBase.empty())
    config.APIBase = std::string(defaultAPIBase);
  while (!config.APIBase.empty() && config.APIBase.back() == '/')
    config.APIBase.pop_back();
  if (config.CacheTTL <= std::chrono::nanoseconds::zero())
    config.CacheTTL = defaultCacheTTL;
  common::HttpClientOptions opts;
  opts.timeLimit = requestLimit;
  opts.tls = std::move(tls);
  return std::make_shared<StatusClient>(std::move(config), std::move(opts));
}

} // namespace hub::anyone
