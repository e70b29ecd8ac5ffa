/*
 * Pins down how an Allocator turns keys into addresses: a new key takes the next address above the
 * network address, a known key gets its old one back, and a full pool answers new keys with an
 * error. Pools are built through make, and alloc folds either outcome into one string to compare.
 * The walk through after is held against the same expected lists as Allocate. The last tests cover
 * refused prefix texts and the printed form of addresses.
 */
#include "mesh/allocator.hpp"

#include "common/quote.hpp"

#include <gtest/gtest.h>

#include <string>

using hub::mesh::addressText;
using hub::mesh::Allocator;
using hub::mesh::NewAllocator;

namespace {

// Callers dereference the result at once, so give it only prefixes that parse; a bad one records a
// failure and comes back as null.
std::unique_ptr<Allocator> make(std::string_view cidr)
{
  auto a = NewAllocator(cidr);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(a.has_value()) << cidr << ": " << a.error().text();
  return a.has_value() ? std::move(*a) : nullptr;
}

std::string alloc(Allocator& a, const std::string& key)
{
  auto r = a.Allocate(key);
  return r.has_value() ? addressText(*r) : "error: " + r.error().text();
}

} // namespace

TEST(Allocator, AscendingFromOneAndStablePerKey)
{
  auto a = make("100.100.0.0/16");
  EXPECT_EQ(alloc(*a, "k1"), "100.100.0.1");
  EXPECT_EQ(alloc(*a, "k2"), "100.100.0.2");
  EXPECT_EQ(alloc(*a, "k1"), "100.100.0.1");
  EXPECT_EQ(alloc(*a, ""), "100.100.0.3"); // the empty key is just a key
  EXPECT_EQ(alloc(*a, "k4"), "100.100.0.4");
  // IPv4 stays IPv4, never a mapped IPv6 address.
  EXPECT_TRUE(a->Allocate("k1")->is_v4());
}

TEST(Allocator, HandsOutDotZeroAndDotTwoFiftyFiveInsideTheSlash16)
{
  auto a = make("100.100.7.9/16"); // host bits cleared
  // Stops at 254 so that the next two keys land on the byte boundary: 255 gives 0.255, and 256 is
  // 1 * 256 + 0, which gives 1.0.
  for (int i = 1; i < 255; ++i)
    ASSERT_TRUE(a->Allocate("k" + std::to_string(i)).has_value());
  EXPECT_EQ(alloc(*a, "k255"), "100.100.0.255");
  EXPECT_EQ(alloc(*a, "k256"), "100.100.1.0");
  EXPECT_EQ(a->prefixText(), "100.100.0.0/16");
}

TEST(Allocator, ExhaustsTheSlash16AndKeepsServingKnownKeys)
{
  auto a = make("100.100.7.9/16");
  std::string last;
  // A /16 holds 65536 addresses and the network address is not handed out, so 65535 distinct keys
  // fill it, the last at 255 * 256 + 255.
  for (int i = 1; i <= 65535; ++i)
  {
    auto r = a->Allocate("key-" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << i;
    if (i == 65535)
      last = addressText(*r);
  }
  EXPECT_EQ(last, "100.100.255.255");
  EXPECT_EQ(alloc(*a, "one-too-many"), "error: mesh: address pool 100.100.0.0/16 exhausted");
  // A second unknown key must fail the same way, while keys that already hold an address are still
  // answered.
  EXPECT_EQ(alloc(*a, "another"), "error: mesh: address pool 100.100.0.0/16 exhausted");
  EXPECT_EQ(alloc(*a, "key-1"), "100.100.0.1");
  EXPECT_EQ(alloc(*a, "key-65535"), "100.100.255.255");
}

TEST(Allocator, SmallAndEdgePools)
{
  struct Case
  {
    const char* cidr;
    std::vector<std::string> want; // addresses in order, then the error
  };
  // A /31 leaves one address once the network address is skipped, and a /32 or /128 leaves none.
  // The pools at the very top of the address space must end there rather than wrap round to zero.
  const Case cases[] = {
      {"10.0.0.0/31", {"10.0.0.1", "error: mesh: address pool 10.0.0.0/31 exhausted"}},
      {"10.0.0.7/32", {"error: mesh: address pool 10.0.0.7/32 exhausted"}},
      {"255.255.255.255/32", {"error: mesh: address pool 255.255.255.255/32 exhausted"}},
      {"255.255.255.254/31", {"255.255.255.255", "error: mesh: address pool 255.255.255.254/31 exhausted"}},
      {"fd00::5/128", {"error: mesh: address pool fd00::5/128 exhausted"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
       {"error: mesh: address pool ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128 exhausted"}},
      {"fd00::ffff:fffe/127", {"fd00::ffff:ffff", "error: mesh: address pool fd00::ffff:fffe/127 exhausted"}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.cidr);
    auto a = make(c.cidr);
    // Walking the prefix from its network address meets the same addresses
    // in the same order, and ends where Allocate runs out.
    std::vector<std::string> walked;
    // Starting from the network address keeps it out of the list, since after returns the
    // successor; an empty optional ends the loop.
    for (auto at = a->after(a->network()); at; at = a->after(*at))
      walked.push_back(addressText(*at));
    // The walk and exhausted() take nothing from the pool: k0 below still gets the first address.
    walked.push_back("error: " + a->exhausted().text());
    EXPECT_EQ(walked, c.want);
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(alloc(*a, "k" + std::to_string(i)), c.want[i]);
    // Exhaustion sticks.
    EXPECT_EQ(alloc(*a, "later"), c.want.back());
  }
}

TEST(Allocator, WalksNothingOutsideItsPrefix)
{
  auto a = make("10.0.0.0/24");
  for (const char* outside : {"10.0.1.0", "9.255.255.255", "::ffff:10.0.0.1", "fd00::1"})
    EXPECT_EQ(a->after(boost::asio::ip::make_address(outside)), std::nullopt) << outside;
  EXPECT_EQ(a->after(boost::asio::ip::make_address("10.0.0.255")), std::nullopt);
  EXPECT_TRUE(a->contains(boost::asio::ip::make_address("10.0.0.255")));
  EXPECT_FALSE(a->contains(boost::asio::ip::make_address("10.0.1.0")));
  EXPECT_EQ(addressText(a->after(boost::asio::ip::make_address("10.0.0.1")).value()), "10.0.0.2");
}

TEST(Allocator, Ipv6Slash120)
{
  auto a = make("fd00::/120");
  // Eight host bits give 256 addresses, less the network address: ::1 to ::ff.
  for (int i = 1; i <= 255; ++i)
  {
    auto r = a->Allocate("k" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_TRUE(r->is_v6());
    if (i == 1)
    {
      EXPECT_EQ(addressText(*r), "fd00::1");
    }
    if (i == 255)
    {
      EXPECT_EQ(addressText(*r), "fd00::ff");
    }
  }
  EXPECT_EQ(alloc(*a, "k256"), "error: mesh: address pool fd00::/120 exhausted");
}

TEST(Allocator, CarriesAcrossBytesInIpv6)
{
  auto a = make("2001:db8::ff:fffe/64");
  EXPECT_EQ(a->prefixText(), "2001:db8::/64");
  // Only the lowest bit is free in a /127, so the address ending in fffe is the network address
  // and the one ending in ffff is all there is to hand out.
  auto b = make("2001:db8:0:0:ffff:ffff:ffff:fffe/127");
  EXPECT_EQ(alloc(*b, "x"), "2001:db8::ffff:ffff:ffff:ffff");
  EXPECT_EQ(alloc(*b, "y"), "error: mesh: address pool 2001:db8::ffff:ffff:ffff:fffe/127 exhausted");
}

TEST(Allocator, BadCidrTexts)
{
  struct Case
  {
    std::string cidr;
    std::string cause;
  };
  const Case cases[] = {
      {"100.100.0.0", "no \"/\" in prefix"},
      {"", "no \"/\" in prefix"},
      {"100.100.0.0/33", "prefix length 33 too large for IPv4"},
      {"fd00::/129", "prefix length 129 too large for IPv6"},
      {"example.com/16", "bad address \"example.com\""},
      {"localhost/8", "bad address \"localhost\""},
      {"fe80::1%eth0/64", "zone not allowed in a prefix"},
      {"100.100.0.0/", "bad prefix length \"\""},
      {"100.100.0.0/016", "bad prefix length \"016\""},
      {"100.100.0.0/+8", "bad prefix length \"+8\""},
      {"100.100.0.0/-1", "bad prefix length \"-1\""},
      {"100.100.0.0/16 ", "bad prefix length \"16 \""},
      {"100.100.0.0/99999999999", "bad prefix length \"99999999999\""},
      {"100.100.00.0/16", "bad address \"100.100.00.0\""},
      {"100.100.0/16", "bad address \"100.100.0\""},
      {"/16", "bad address \"\""},
      {"1.2.3.4/8/8", "bad prefix length \"8/8\""},
      {"a\"b\n/8", "bad address \"a\\\"b\\n\""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.cidr);
    auto a = NewAllocator(c.cidr);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), "mesh: bad cidr " + hub::common::quote(c.cidr) + ": " + c.cause);
    ASSERT_NE(a.error().cause(), nullptr);
    EXPECT_EQ(a.error().cause()->text(), c.cause);
  }
  // Boundaries that are fine.
  for (const char* ok : {"0.0.0.0/0", "1.2.3.4/32", "::/0", "::/128", "::ffff:1.2.3.4/120"})
    EXPECT_TRUE(NewAllocator(ok).has_value()) << ok;
}

TEST(AddressText, Rfc5952Forms)
{
  namespace ip = boost::asio::ip;
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // a lone zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
      {"::", "::"},
      {"::1", "::1"},
      {"::2:1", "::2:1"}, // no dotted quad for a plain IPv6 address
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"FD00::AB", "fd00::ab"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(addressText(ip::make_address(in)), want) << in;
  EXPECT_EQ(addressText(ip::make_address("100.100.0.1")), "100.100.0.1");
}
