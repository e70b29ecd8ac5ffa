/*
 * Builds a status record for one relay from up to three HTTP lookups and keeps it for a limited
 * time. Client::Status answers from the cache while it is fresh; otherwise it runs fetch, which
 * calls getJSON once per lookup and turns failures into missing fields or error text. getJSON
 * picks the fromJSON overload by reply type; these go through readObject, which validates the body
 * and hands over its members one at a time. Values of uncertain type stay raw JSON text until
 * coerceBool or coerceScalar reads them. The mutex guards the cached record and its expiry.
 */
#include "anyone/anyone.hpp"

#include "common/json_writer.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace hub::anyone {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using common::Error;

constexpr std::chrono::seconds defaultCacheTTL{60};

bool isBlank(char c) noexcept
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view s) noexcept
{
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

// Strips every quote at either end, not one matched pair, so unbalanced quotes go too.
std::string_view trimQuotes(std::string_view s) noexcept
{
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return s;
}

// The casts matter: std::tolower is undefined for a negative char, which a non-ASCII key byte may
// be.
bool keyIs(std::string_view key, std::string_view name) noexcept
{
  if (key.size() != name.size())
    return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Reading a reply. The parser checks the first JSON value and tells where it
// ends; the scanner below then walks that text, which is known to be valid,
// so raw values can be kept exactly as written and duplicate keys apply in
// document order.

std::size_t skipBlanks(std::string_view s, std::size_t i) noexcept
{
  while (i < s.size() && isBlank(s[i]))
    ++i;
  return i;
}

// Expects s[i] to be the opening quote and returns the index just past the closing one. A
// backslash skips the character after it, so an escaped quote does not end the string.
std::size_t stringEnd(std::string_view s, std::size_t i) noexcept
{
  for (++i; i < s.size(); ++i)
  {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// Needs i < s.size(), as s[i] is read unchecked. Returns the index just past the value starting
// there.
std::size_t valueEnd(std::string_view s, std::size_t i) noexcept
{
  if (s[i] == '"')
    return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[')
  {
    // One counter serves braces and brackets alike, which is enough because the text is already
    // known to be well nested. Strings are jumped over whole: in ["]"] the quoted bracket does not
    // count and the end is index 5.
    int depth = 0;
    while (i < s.size())
    {
      char c = s[i];
      if (c == '"')
      {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if ((c == '}' || c == ']') && --depth == 0)
        return i + 1;
      ++i;
    }
    return s.size();
  }
  // A number, true, false or null has no end mark of its own, so it runs up to a blank, a comma or
  // a closing bracket.
  while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
    ++i;
  return i;
}

// key is an unescaped copy, but raw points into the reply body and must not outlive it.
struct Member
{
  std::string key;
  std::string_view raw;
};

json::parse_options readOptions()
{
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  // Replies may nest deeper than the parser's default of 32 in keys we
  // ignore; freeing a parsed value recurses once per level, hence a bound.
  opts.max_depth = 1000;
  return opts;
}

// The first JSON value of `body`, validated, without surrounding blanks.
common::Result<std::string_view> firstValue(std::string_view body)
{
  json::stream_parser parser({}, readOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns how much it consumed, where write
  // would refuse text that follows.
  auto used = parser.write_some(body.data(), body.size(), ec);
  // A top-level number such as 12 could still go on, so the parser is not done until finish says
  // the input has ended. A cut-off object gets its error here.
  if (!ec && !parser.done())
    parser.finish(ec);
  if (ec || !parser.done())
    return Error("decode: " + (ec ? ec.message() : std::string("incomplete JSON")));
  return trimBlanks(body.substr(0, used));
}

// The members of a validated top-level object, in document order.
std::vector<Member> members(std::string_view obj)
{
  std::vector<Member> out;
  // Starts at 1 to step over the opening brace. From {"a": 1, "b":[2]} the loop yields a with raw
  // 1, then b with raw [2], and stops at the closing brace because it is not a quote.
  std::size_t i = skipBlanks(obj, 1);
  while (i < obj.size() && obj[i] == '"')
  {
    std::size_t keyEnd = stringEnd(obj, i);
    boost::system::error_code ec;
    json::value key = json::parse(obj.substr(i, keyEnd - i), ec, {}, readOptions());
    i = skipBlanks(obj, skipBlanks(obj, keyEnd) + 1); // past ':'
    std::size_t end = valueEnd(obj, i);
    out.push_back({ec || !key.is_string() ? std::string{} : std::string(key.get_string()), obj.substr(i, end - i)});
    i = skipBlanks(obj, end);
    if (i < obj.size() && obj[i] == ',')
      i = skipBlanks(obj, i + 1);
  }
  return out;
}

// A key read as a string: a string or null (which leaves it as it was).
common::Status readString(const Member& m, std::string& out)
{
  // With duplicate keys, a null after a string therefore keeps the earlier string.
  if (m.raw == "null")
    return {};
  if (m.raw.empty() || m.raw.front() != '"')
    return Error(fmt::format("decode: {}: not a string", m.key));
  boost::system::error_code ec;
  json::value v = json::parse(m.raw, ec, {}, readOptions());
  if (ec || !v.is_string())
    return Error("decode: bad string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// Runs `apply` on each member of the reply's top-level object; null is an
// object with no members, any other kind of value is refused.
template <class Apply>
common::Status readObject(std::string_view body, Apply apply)
{
  auto doc = firstValue(body);
  if (!doc)
    return doc.error();
  if (*doc == "null")
    return {};
  // front() has a character to read, since firstValue succeeds only on a complete value.
  if (doc->front() != '{')
    return Error("decode: reply is not an object");
  for (const auto& m : members(*doc))
  {
    // Stops at the first refused member, leaving those before it already applied. getJSON drops
    // the half-filled reply in that case.
    auto st = apply(m);
    if (!st)
      return st;
  }
  return {};
}

std::string utcTimestamp(std::chrono::system_clock::time_point t)
{
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use a buffer shared between threads. tm_year
  // counts from 1900 and tm_mon from 0, hence the additions below.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A decimal floating-point literal: sign, digits with an optional fraction
// (either side of the point may be empty, not both), optional exponent.
bool isDecimal(std::string_view s) noexcept
{
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
    ++i, ++digits;
  if (i < s.size() && s[i] == '.')
  {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      ++i, ++digits;
  }
  // ".5" and "5." pass, "." and "+" do not.
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
  {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      ++i, ++expDigits;
    if (expDigits == 0)
      return false;
  }
  // Text left over refuses the whole literal. This also keeps out hex, "inf" and "nan", which
  // strtod would accept.
  return i == s.size();
}

} // namespace

std::string toJSON(const Status& s)
{
  common::JsonWriter w;
  w.beginObject();
  w.member("configured", s.Configured);
  w.memberOmitEmpty("fingerprint", s.Fingerprint);
  w.memberOmitEmpty("wallet", s.Wallet);
  if (s.Running)
    w.member("running", *s.Running);
  w.memberOmitEmpty("consensusWeight", s.ConsensusWeight);
  // The object is written whenever the optional is set, even if some of its strings are empty and
  // left out.
  if (s.LatestReward)
  {
    w.key("latestReward").beginObject();
    w.memberOmitEmpty("date", s.LatestReward->Date);
    w.memberOmitEmpty("amount", s.LatestReward->Amount);
    w.memberOmitEmpty("tokenSymbol", s.LatestReward->TokenSymbol);
    w.endObject();
  }
  if (s.Network)
  {
    w.key("network").beginObject();
    w.memberOmitEmpty("online", s.Network->Online);
    w.memberOmitEmpty("all", s.Network->All);
    w.endObject();
  }
  w.memberOmitEmpty("apiBase", s.APIBase);
  w.memberOmitEmpty("fetchedAt", s.FetchedAt);
  w.memberOmitEmpty("error", s.Error);
  w.endObject();
  return w.take();
}

common::Status fromJSON(std::string_view body, totalsReply& out)
{
  // Other keys are ignored, and a repeated key overwrites the earlier value.
  return readObject(body, [&](const Member& m) -> common::Status {
    if (keyIs(m.key, "all"))
      return readString(m, out.All);
    if (keyIs(m.key, "online"))
      return readString(m, out.Online);
    return {};
  });
}

common::Status fromJSON(std::string_view body, relayReply& out)
{
  return readObject(body, [&](const Member& m) -> common::Status {
    if (keyIs(m.key, "fingerprint"))
      return readString(m, out.Fingerprint);
    // Kept unread because the type may vary, and copied because m.raw points into a body that the
    // reply struct outlives.
    if (keyIs(m.key, "running"))
      out.Running = std::string(m.raw);
    else if (keyIs(m.key, "consensus_weight"))
      out.ConsensusWeight = std::string(m.raw);
    return {};
  });
}

common::Status fromJSON(std::string_view body, rewardReply& out)
{
  return readObject(body, [&](const Member& m) -> common::Status {
    if (keyIs(m.key, "date"))
      return readString(m, out.Date);
    if (keyIs(m.key, "tokenSymbol"))
      return readString(m, out.TokenSymbol);
    if (keyIs(m.key, "amount"))
      out.Amount = std::string(m.raw);
    return {};
  });
}

std::optional<bool> coerceBool(std::string_view raw)
{
  auto s = trimBlanks(raw);
  if (s.empty() || s == "null")
    return std::nullopt;
  // Makes "1" and 1 read alike. Blanks inside the quotes stay, so " true " is not recognised.
  auto text = trimQuotes(s);
  std::string lower(text);
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "yes" || lower == "true" || lower == "online" || lower == "running")
    return true;
  if (lower == "0" || lower == "no" || lower == "false" || lower == "offline")
    return false;
  if (!isDecimal(text))
    return std::nullopt;
  // The hub never changes the C locale, so strtod reads '.' as the point.
  std::string digits(text);
  errno = 0;
  double v = std::strtod(digits.c_str(), nullptr);
  // Overflow, as in 1e999, counts as unknown. ERANGE alone is not enough to tell, since strtod may
  // also set it for a value too close to zero.
  if (errno == ERANGE && std::isinf(v))
    return std::nullopt;
  // Any non-zero number is true: 2 and -0.5 are, 0.0 is not.
  return v != 0;
}

std::string coerceScalar(std::string_view raw)
{
  auto s = trimBlanks(raw);
  if (s.empty() || s == "null")
    return {};
  return std::string(trimQuotes(s));
}

Client::Client(Config config, common::HttpClientOptions httpOptions)
  : cfg(std::move(config)), http(std::move(httpOptions))
{
}

bool Client::Enabled() const noexcept
{
  return !cfg.Fingerprint.empty() || !cfg.Wallet.empty();
}

bool Enabled(const std::shared_ptr<Client>& client) noexcept
{
  return client && client->Enabled();
}

asio::awaitable<Status> Client::Status()
{
  if (!Enabled())
  {
    // Inside Client the plain name Status means the method, so the type needs its namespace. This
    // record bypasses both the cache and the lookup counter.
    anyone::Status off;
    co_return off;
  }
  metrics::get().anyone.lookups.add();
  {
    // The block releases the lock before the co_await below; held across it, the lock could stall
    // other threads for a whole fetch or be released on a different thread. Callers that miss at
    // the same time each fetch, and the last to finish sets the cache.
    std::lock_guard lock(mu);
    if (cached && std::chrono::steady_clock::now() < exp)
    {
      metrics::get().anyone.cacheHits.add();
      co_return *cached;
    }
  }
  anyone::Status fresh = co_await fetch();
  {
    std::lock_guard lock(mu);
    // Records holding failures are stored too, so a failed lookup is not tried again until the
    // entry expires.
    cached = fresh;
    // The lifetime counts from the end of the fetch, on a clock that changes to the system time do
    // not move. The cast is needed because steady_clock may tick more coarsely than the
    // nanoseconds of CacheTTL.
    exp = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.CacheTTL);
  }
  co_return fresh;
}

// Each way of failing (transport, status, decoding) adds one to the failure counter before the
// error is returned.
template <class Reply>
asio::awaitable<common::Result<Reply>> Client::getJSON(std::string path) const
{
  common::HttpClientRequest req;
  req.method = "GET";
  // path must begin with a slash, because New strips any from the end of the base address.
  req.url = cfg.APIBase + path;
  req.headers = {{"Accept", "application/json"}};
  auto reply = co_await http.send(std::move(req));
  auto& failures = metrics::get().anyone.failures;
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

asio::awaitable<Status> Client::fetch() const
{
  anyone::Status s;
  s.Configured = true;
  s.Fingerprint = cfg.Fingerprint;
  s.Wallet = cfg.Wallet;
  s.APIBase = cfg.APIBase;
  s.FetchedAt = utcTimestamp(std::chrono::system_clock::now());

  // Once the caller is gone, co_await would throw instead of starting the
  // next lookup; ask first, so that lookup fails like any other and the
  // record is still made.
  auto cs = co_await asio::this_coro::cancellation_state;
  const Error gone("request cancelled");

  // Starting from gone makes a skipped lookup look like a failed one. cs is obtained once, but
  // cancelled() reports the current state, so a cancellation during one lookup is seen before the
  // next.
  common::Result<totalsReply> totals = gone;
  if (cs.cancelled() == asio::cancellation_type::none)
    totals = co_await getJSON<totalsReply>("/total-relays-latest");
  // A failure here only leaves the network part out; it does not reach the record's error text.
  if (totals)
    s.Network = anyone::Network{totals->Online, totals->All};

  std::vector<std::string> failures;
  // With only a wallet configured, the totals are the one lookup made.
  if (!cfg.Fingerprint.empty())
  {
    common::Result<relayReply> relay = gone;
    if (cs.cancelled() == asio::cancellation_type::none)
      relay = co_await getJSON<relayReply>("/relays/" + cfg.Fingerprint);
    // The relay lookup is the only one whose failure appears in the record's error. Running and
    // the weight then stay unset, and the reward is still asked for.
    if (!relay)
      failures.push_back("relay: " + relay.error().text());
    else
    {
      s.Running = coerceBool(relay->Running);
      s.ConsensusWeight = coerceScalar(relay->ConsensusWeight);
    }

    common::Result<rewardReply> reward = gone;
    if (cs.cancelled() == asio::cancellation_type::none)
      reward = co_await getJSON<rewardReply>("/api/rewards/" + cfg.Fingerprint);
    if (reward)
    {
      auto amount = coerceScalar(reward->Amount);
      // A token symbol alone does not make a reward: a date or an amount must be present. An
      // amount of null reads as empty and does not count.
      if (!reward->Date.empty() || !amount.empty())
        s.LatestReward = Reward{reward->Date, amount, reward->TokenSymbol.empty() ? "ANYONE" : reward->TokenSymbol};
    }
  }

  // The separator goes before every entry but the first, so two entries would read "a; b".
  for (std::size_t i = 0; i < failures.size(); ++i)
    s.Error += (i ? "; " : "") + failures[i];
  co_return s;
}

std::shared_ptr<Client> New(Config config, std::chrono::milliseconds requestLimit,
                            std::shared_ptr<boost::asio::ssl::context> tls)
{
  if (config.APIBase.empty())
    config.APIBase = std::string(defaultAPIBase);
  // Request paths bring their own leading slash, so one left here would be doubled.
  while (!config.APIBase.empty() && config.APIBase.back() == '/')
    config.APIBase.pop_back();
  if (config.CacheTTL <= std::chrono::nanoseconds::zero())
    config.CacheTTL = defaultCacheTTL;
  common::HttpClientOptions opts;
  opts.timeLimit = requestLimit;
  opts.tls = std::move(tls);
  return std::make_shared<Client>(std::move(config), std::move(opts));
}

} // namespace hub::anyone
