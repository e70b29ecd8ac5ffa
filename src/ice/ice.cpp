/*
 * Builds the list of ICE servers a client is given and checks the TURN logins that come back. The
 * two sides share only the secret and the clock: credentials puts an expiry time into the username
 * and derives the password from it, and authenticateWith derives the same password again, so no
 * issued login is stored. New fills in defaults and starts the TURN server when enabled; the free
 * functions accept a null Provider and treat it as disabled.
 */
#include "ice/ice.hpp"

#include "common/crypto.hpp"
#include "common/strings.hpp"
#include "turn/server.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <array>
#include <span>

namespace hub::ice {

namespace {

constexpr std::int64_t defaultPort = 3478;
constexpr const char* defaultListenAddr = "0.0.0.0";
constexpr const char* defaultRealm = "quillbrook";
constexpr std::chrono::nanoseconds defaultTTL = std::chrono::hours(12);

std::int64_t unixSeconds(std::chrono::system_clock::time_point t)
{
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// floor(t + d) in Unix seconds, without forming t + d: a TTL near the
// duration's limit added to today's time would overflow the nanosecond count.
std::int64_t unixSecondsAfter(std::chrono::system_clock::time_point t, std::chrono::nanoseconds d)
{
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto tS = floor<seconds>(t);
  const auto tFrac = std::chrono::duration_cast<nanoseconds>(t - tS);
  const auto dS = floor<seconds>(d);
  const auto dFrac = d - dS;
  // The two fractions together can make one more second. For t = 100.7 s and d = 2.5 s the sum is
  // 100 + 2 + 1 = 103. Flooring also suits a negative d: -0.5 s becomes -1 s and a fraction of
  // 0.5.
  const std::int64_t carry = tFrac + dFrac >= seconds(1) ? 1 : 0;
  return tS.time_since_epoch().count() + dS.count() + carry;
}

} // namespace

void writeJson(common::JsonWriter& w, const Server& s)
{
  w.beginObject().key("urls").beginArray();
  for (const auto& u : s.URLs)
    w.string(u);
  // Empty logins are left out of the JSON, so a plain STUN entry has only its URLs.
  w.endArray()
      .memberOmitEmpty("username", s.Username)
      .memberOmitEmpty("credential", s.Credential)
      .endObject();
}

// The password is the Base64 form of HMAC-SHA1 over the username, keyed with the secret. Issuing
// and checking both call this, so a change to it invalidates the logins already handed out.
std::string passwordFor(std::string_view secret, std::string_view username)
{
  // OpenSSL refuses a null key even with length 0; an empty secret is a valid key.
  static const std::uint8_t empty = 0;
  const std::span<const std::uint8_t> key =
      secret.empty() ? std::span<const std::uint8_t>(&empty, 0)
                     : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                                     secret.size());
  const auto mac =
      common::hmacSha1(key, {{reinterpret_cast<const std::uint8_t*>(username.data()), username.size()}});
  std::array<unsigned char, 29> out{}; // 28 characters of Base64 and the NUL
  // The 20 bytes of the MAC make seven groups of four characters, 28 in all. The returned length
  // leaves out the NUL.
  const int n = EVP_EncodeBlock(out.data(), mac.data(), static_cast<int>(mac.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

common::Result<std::shared_ptr<Provider>> New(Config cfg)
{
  return New(std::move(cfg), [] { return std::chrono::system_clock::now(); });
}

common::Result<std::shared_ptr<Provider>> New(Config cfg, Provider::Clock now)
{
  // Only exactly-zero or empty fields get defaults: a negative port or TTL is
  // the operator's own value and fails (or expires) where it is used.
  if (cfg.Port == 0 && !cfg.AnyPort)
    cfg.Port = defaultPort;
  if (cfg.ListenAddr.empty())
    cfg.ListenAddr = defaultListenAddr;
  if (cfg.Realm.empty())
    cfg.Realm = defaultRealm;
  if (cfg.TTL == std::chrono::nanoseconds::zero())
    cfg.TTL = defaultTTL;
  std::shared_ptr<Provider> p(new Provider(std::move(cfg), std::move(now)));
  if (p->cfg_.TURNEnabled)
  {
    // On failure `p` is the only owner, so the half-started Provider is destroyed on return.
    if (auto st = p->startTURN(); !st)
      return st.error();
  }
  return p;
}

Provider::Provider(Config cfg, Clock now) : cfg_(std::move(cfg)), now_(std::move(now)) {}

Provider::~Provider() = default;

bool Provider::Enabled() const noexcept
{
  return !cfg_.STUN.empty() || !cfg_.External.empty() || cfg_.TURNEnabled;
}

bool Provider::TURNEnabled() const noexcept
{
  return cfg_.TURNEnabled;
}

const Config& Provider::config() const noexcept
{
  return cfg_;
}

std::pair<std::string, std::string> Provider::credentials(std::string_view wallet) const
{
  const std::int64_t expiry = unixSecondsAfter(now_(), cfg_.TTL);
  // authenticateWith reads the number before the first colon, so the expiry must come first. With
  // expiry 5000 and wallet "w" the username is "5000:w"; without a wallet it is just "5000".
  std::string username = wallet.empty() ? fmt::format("{}", expiry) : fmt::format("{}:{}", expiry, wallet);
  std::string password = passwordFor(cfg_.Secret, username);
  return {std::move(username), std::move(password)};
}

// The order is fixed: STUN, then the external servers, then our own TURN entry. Each call with
// TURN enabled makes a new login whose lifetime starts at that moment.
std::vector<Server> Provider::Servers(std::string_view wallet) const
{
  std::vector<Server> out;
  out.reserve(2 + cfg_.External.size());
  if (!cfg_.STUN.empty())
    out.push_back(Server{cfg_.STUN, {}, {}});
  out.insert(out.end(), cfg_.External.begin(), cfg_.External.end());
  if (cfg_.TURNEnabled)
  {
    auto [username, password] = credentials(wallet);
    std::vector<std::string> urls{fmt::format("turn:{}:{}?transport=udp", cfg_.PublicIP, cfg_.Port),
                                  fmt::format("turn:{}:{}?transport=tcp", cfg_.PublicIP, cfg_.Port)};
    if (!cfg_.TLSHost.empty())
      urls.push_back(
          fmt::format("turns:{}:{}?transport=tcp", cfg_.TLSHost,
                      cfg_.TLSPort != 0 ? cfg_.TLSPort : boundTLSPort_.load(std::memory_order_relaxed)));
    out.push_back(Server{std::move(urls), std::move(username), std::move(password)});
  }
  return out;
}

std::optional<turn::Key> Provider::authenticate(std::string_view username, std::string_view realm) const
{
  return authenticateWith(cfg_.Secret, now_, username, realm);
}

std::optional<turn::Key> Provider::authenticateWith(const std::string& secret, const Clock& now,
                                                    std::string_view username, std::string_view realm)
{
  // Without a colon, find returns npos and the whole username is read as the expiry.
  const auto expiry = common::parseInt64(username.substr(0, username.find(':')));
  // The login is still good during its expiry second: with expiry 1000 it passes at 1000.9, which
  // floors to 1000, and is refused from 1001 on.
  if (!expiry || *expiry < unixSeconds(now()))
    return std::nullopt;
  // The username is not compared with any record. The key follows from the name as sent, so an
  // altered expiry leads to a different password from the one issued.
  return turn::longTermKey(username, realm, passwordFor(secret, username));
}

// Without a TURN server there is nothing to close, and that counts as success.
common::Status Provider::Close()
{
  if (!server_)
    return {};
  return server_->Close();
}

// With no TURN server to take it, the stream is destroyed along with the argument.
void Provider::AdoptTls(turn::TlsStream stream, std::string early) const
{
  if (server_)
    server_->AdoptTls(std::move(stream), std::move(early));
}

bool Enabled(const Provider* p) noexcept
{
  return p != nullptr && p->Enabled();
}

bool TURNEnabled(const Provider* p) noexcept
{
  return p != nullptr && p->TURNEnabled();
}

std::vector<Server> Servers(const Provider* p, std::string_view wallet)
{
  if (p == nullptr)
    return {};
  return p->Servers(wallet);
}

std::string IceServerFlag::String() const
{
  return fmt::format("{}", fmt::join(values_, " "));
}

// Each value reads "url,username,credential", the last two optional. Only the first two commas
// split, so "turn:host,bob,a,b" gives the credential "a,b".
std::vector<Server> IceServerFlag::parsed() const
{
  std::vector<Server> out;
  for (const std::string& raw : values_)
  {
    std::string_view rest = raw;
    Server s;
    const auto c1 = rest.find(',');
    const std::string_view url = common::trimSpace(rest.substr(0, c1));
    if (c1 != std::string_view::npos)
    {
      rest.remove_prefix(c1 + 1);
      const auto c2 = rest.find(',');
      s.Username = common::trimSpace(rest.substr(0, c2));
      if (c2 != std::string_view::npos)
        s.Credential = common::trimSpace(rest.substr(c2 + 1));
    }
    // A value with no URL is dropped silently, even if it carries a username.
    if (url.empty())
      continue;
    s.URLs.emplace_back(url);
    out.push_back(std::move(s));
  }
  return out;
}

} // namespace hub::ice
