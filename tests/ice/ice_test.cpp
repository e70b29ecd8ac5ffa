/*
 * Checks how passwords are derived from a secret and a username, which settings get defaults, when
 * credentials expire, and what the server list and flag text become as JSON, all without starting
 * a relay. Most provider tests go through make, whose pinned clock turns the expiry in a username
 * into a known number. The digest table anchors the passwords: later tests compare credentials
 * with passwordFor itself. Lists are compared as text, one JSON object per line, so a single
 * comparison covers order, content and left-out fields.
 */
#include "ice/ice.hpp"

#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>

using hub::ice::Config;
using hub::ice::IceServerFlag;
using hub::ice::passwordFor;
using hub::ice::Provider;
using hub::ice::Server;
using hub::test::fromHex;
using namespace std::chrono_literals;

namespace {

std::string base64(const std::vector<unsigned char>& bytes)
{
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte. A 20-byte digest needs 4 * 7 + 1 = 29, and the resize to the returned
  // count, 28, drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string json(const Server& s)
{
  hub::common::JsonWriter w;
  writeJson(w, s);
  return w.take();
}

std::string json(const std::vector<Server>& list)
{
  std::string out;
  for (const auto& s : list)
    out += json(s) + "\n";
  return out;
}

// A clock fixed at the given Unix time (seconds plus nanoseconds).
Provider::Clock fixedClock(std::int64_t secs, std::int64_t nanos = 0)
{
  // The cast is needed because the system clock's duration may be coarser than nanoseconds, and
  // such a conversion is not implicit.
  return [=] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
  };
}

// The failure text is evaluated only when the expectation fails, so error() is never read from a
// provider that was built.
std::shared_ptr<Provider> make(Config cfg, Provider::Clock clock = fixedClock(1700000000))
{
  auto p = hub::ice::New(std::move(cfg), std::move(clock));
  EXPECT_TRUE(p.has_value()) << p.error().text();
  return p.has_value() ? *p : nullptr;
}

} // namespace

TEST(PasswordFor, Rfc2202HmacSha1Vectors)
{
  struct Case
  {
    std::string key;
    std::string data;
    const char* digest;
  };
  // The 80-byte keys exceed SHA-1's 64-byte block, so they are hashed before use, while the
  // shorter keys are padded. Both paths of HMAC are covered.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases)
  {
    const std::string pw = passwordFor(c.key, c.data);
    EXPECT_EQ(pw, base64(fromHex(c.digest))) << c.data;
    // Twenty bytes make six full groups and two bytes over, so the text is 28 characters and ends
    // in one padding sign.
    EXPECT_EQ(pw.size(), 28u);
    EXPECT_EQ(pw.back(), '=');
  }
  // An empty secret is still a key (HMAC pads it with zeros).
  EXPECT_EQ(passwordFor("", ""), base64(fromHex("fb1000436ffb454ffbe4586eeccd04b8b28b9ec3")));
}

TEST(Provider, DefaultsOnlyForExactlyZero)
{
  auto p = make(Config{});
  EXPECT_EQ(p->config().Port, 3478);
  EXPECT_EQ(p->config().ListenAddr, "0.0.0.0");
  EXPECT_EQ(p->config().Realm, "quillbrook");
  EXPECT_EQ(p->config().TTL, 12h);
  EXPECT_FALSE(p->Enabled());
  EXPECT_FALSE(p->TURNEnabled());
  EXPECT_TRUE(p->Servers("w").empty());

  // Negative values are set but unusable, and they must come back untouched: only a zero or empty
  // setting is replaced by its default.
  Config odd;
  odd.Port = -1;
  odd.TTL = -5s;
  odd.Realm = "r";
  auto q = make(odd);
  EXPECT_EQ(q->config().Port, -1);
  EXPECT_EQ(q->config().TTL, -5s);
  EXPECT_EQ(q->config().Realm, "r");

  // The free forms take a missing provider as an empty one.
  EXPECT_FALSE(hub::ice::Enabled(nullptr));
  EXPECT_FALSE(hub::ice::TURNEnabled(nullptr));
  EXPECT_TRUE(hub::ice::Servers(nullptr, "w").empty());
  EXPECT_TRUE(p->Close().has_value());
}

TEST(Provider, CredentialsExpiryAndStability)
{
  Config cfg;
  cfg.Secret = "s3cret";
  // 0.7 s into the second plus a TTL of 12 h + 0.5 s: the fractions carry.
  auto p = make(cfg, fixedClock(1700000000, 700'000'000));
  auto [user, pass] = p->credentials("");
  // The default TTL gives 1700000000.7 + 43200 = 1700043200.7, and the username keeps the whole
  // seconds. With an empty wallet there is no colon either.
  EXPECT_EQ(user, "1700043200");
  EXPECT_EQ(pass, passwordFor("s3cret", "1700043200"));
  auto [user2, pass2] = p->credentials("WaLLet");
  EXPECT_EQ(user2, "1700043200:WaLLet");
  EXPECT_EQ(pass2, passwordFor("s3cret", "1700043200:WaLLet"));
  // The same second gives the very same pair.
  EXPECT_EQ(p->credentials("WaLLet"), std::make_pair(user2, pass2));

  cfg.TTL = 12h + 500ms;
  // Here 0.7 + 0.5 = 1.2, so the expiry moves one second on. Dropping the fractions before adding
  // would give 1700043200.
  EXPECT_EQ(make(cfg, fixedClock(1700000000, 700'000'000))->credentials("").first, "1700043201");
  cfg.TTL = -10s;
  // 1700000000.7 - 10 = 1699999990.7, cut to 1699999990: a negative TTL yields an expiry already
  // past.
  EXPECT_EQ(make(cfg, fixedClock(1700000000, 700'000'000))->credentials("").first, "1699999990");
  // The longest TTL must not overflow the clock's nanosecond count.
  cfg.TTL = std::chrono::nanoseconds::max();
  // The maximum is 9223372036.85 s, and adding 0.7 carries one more second, which is the + 1.
  EXPECT_EQ(make(cfg, fixedClock(1700000000, 700'000'000))->credentials("").first,
            std::to_string(1700000000 + 9223372036 + 1));
}

TEST(Provider, RealClockExpiryIsNowPlusTTL)
{
  Config cfg;
  cfg.Secret = "x";
  auto p = hub::ice::New(cfg);
  ASSERT_TRUE(p.has_value());
  const auto now = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  // The provider reads the clock somewhere between these two readings, so the expiry is bounded on
  // both sides and a second ticking over in between does no harm. 43200 is the default 12 h.
  const auto before = now();
  const auto user = (*p)->credentials("").first;
  const auto after = now();
  EXPECT_GE(std::stoll(user), before + 43200);
  EXPECT_LE(std::stoll(user), after + 43200);
}

TEST(Provider, ServerListOrderAndJson)
{
  IceServerFlag flag;
  flag.Set("turn:a.example:3478,alice,pw1");
  flag.Set("stun:b.example");
  // Only the first two commas separate fields, so the password here is "p,w".
  flag.Set("turns:c.example:5349?transport=tcp,bob,p,w");
  Config cfg;
  cfg.STUN = {"stun:stun1.example:19302", "stun:stun2.example:19302"};
  cfg.External = flag.parsed();
  cfg.Secret = "sec";
  auto p = make(cfg); // relay off: no socket
  EXPECT_TRUE(p->Enabled());
  // The STUN URLs share one entry, while each flag text keeps an entry of its own, in the order
  // given. The secret adds nothing to the list while the relay is off.
  EXPECT_EQ(
      json(p->Servers("w")),
      "{\"urls\":[\"stun:stun1.example:19302\",\"stun:stun2.example:19302\"]}\n"
      "{\"urls\":[\"turn:a.example:3478\"],\"username\":\"alice\",\"credential\":\"pw1\"}\n"
      "{\"urls\":[\"stun:b.example\"]}\n"
      "{\"urls\":[\"turns:c.example:5349?transport=tcp\"],\"username\":\"bob\",\"credential\":\"p,w\"}\n");
}

TEST(IceServerFlag, ParsingTable)
{
  struct Case
  {
    std::vector<std::string> texts;
    std::string want; // JSON of the parsed entries, one per line
  };
  // Fields are trimmed of Unicode spaces as well as ASCII ones. Bytes that are not valid UTF-8 are
  // kept, and each shows up as one replacement character in JSON. A text whose URL is empty after
  // trimming adds no entry, even with a user and password.
  const Case cases[] = {
      {{"turn:t.example:3478"}, "{\"urls\":[\"turn:t.example:3478\"]}\n"},
      {{"turn:t.example,user,pa,ss,word"},
       "{\"urls\":[\"turn:t.example\"],\"username\":\"user\",\"credential\":\"pa,ss,word\"}\n"},
      {{" \tturn:t.example \u3000, user\u00a0 ,\u2003 pw \n"},
       "{\"urls\":[\"turn:t.example\"],\"username\":\"user\",\"credential\":\"pw\"}\n"},
      {{"turn:t.example,user"}, "{\"urls\":[\"turn:t.example\"],\"username\":\"user\"}\n"},
      {{"turn:t.example,,pw"}, "{\"urls\":[\"turn:t.example\"],\"credential\":\"pw\"}\n"},
      {{"turn:a b,u"}, "{\"urls\":[\"turn:a b\"],\"username\":\"u\"}\n"}, // one URL, never split
      {{"turn:x\xa0,\xe3\x80"},
       "{\"urls\":[\"turn:x\\ufffd\"],\"username\":\"\\ufffd\\ufffd\"}\n"}, // bytes, not spaces
      {{""}, ""},
      {{"  \u2028 "}, ""},
      {{",user,pw"}, ""},
      {{" ,user,pw"}, ""},
      {{"stun:1", "", "stun:2,u,p", ",x", "stun:3"},
       "{\"urls\":[\"stun:1\"]}\n{\"urls\":[\"stun:2\"],\"username\":\"u\",\"credential\":\"p\"}\n"
       "{\"urls\":[\"stun:3\"]}\n"},
  };
  for (const auto& c : cases)
  {
    IceServerFlag f;
    for (const auto& t : c.texts)
      f.Set(t);
    EXPECT_EQ(json(f.parsed()), c.want) << c.texts.front();
  }
  IceServerFlag f;
  EXPECT_EQ(f.String(), "");
  f.Set("a,b");
  f.Set("");
  f.Set(" c ");
  // The raw texts are joined by single spaces, including the empty one, so three spaces stand
  // between "a,b" and "c": two separators and the leading space of " c ".
  EXPECT_EQ(f.String(), "a,b   c ");
}
