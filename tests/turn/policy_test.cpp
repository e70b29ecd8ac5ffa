/*
 * Checks how address ranges are parsed and how they decide which peers a relay may reach.
 * parsePrefix turns text into a range or an error, and those ranges, together with the relay's
 * public address, build a PeerPolicy. The tests ask the policy about single addresses and compare
 * its one-line description word for word. No sockets are opened.
 */
#include "turn/policy.hpp"

#include <gtest/gtest.h>

namespace {

using hub::turn::parsePrefix;
using hub::turn::PeerPolicy;
namespace ip = boost::asio::ip;

TEST(Prefix, ParsesAndClearsHostBits)
{
  struct Case
  {
    const char* text;
    const char* want; // empty: refused
  };
  // Host bits are cleared, not refused: in fd12::/7 the first byte 0xfd is 11111101, and keeping
  // seven bits leaves 0xfc. An address without a length becomes a full-length range, /32 or /128.
  for (const auto& c :
       {Case{"10.1.2.3/8", "10.0.0.0/8"}, Case{"192.0.2.7", "192.0.2.7/32"},
        Case{"fd12:3456::1/7", "fc00::/7"}, Case{"::1", "::1/128"}, Case{"0.0.0.0/0", "0.0.0.0/0"},
        Case{"10.0.0.0/33", ""}, Case{"10.0.0.0/", ""}, Case{"10.0.0.0/-1", ""}, Case{"10.0.0.0/8x", ""},
        Case{"host.example/8", ""}, Case{"fe80::1%eth0/64", ""}, Case{"", ""}})
  {
    const auto p = parsePrefix(c.text);
    if (*c.want == '\0')
    {
      ASSERT_FALSE(p.has_value()) << c.text;
      // The error quotes the text exactly as it was given.
      EXPECT_EQ(p.error().text(), std::string("invalid CIDR \"") + c.text + "\"");
    }
    else
    {
      ASSERT_TRUE(p.has_value()) << c.text;
      EXPECT_EQ(p->text(), c.want);
    }
  }
}

TEST(PeerPolicy, OperatorRangesWinButNeverMulticast)
{
  const PeerPolicy policy(ip::make_address("203.0.113.5"),
                          {parsePrefix("10.20.0.0/16").value(), parsePrefix("0.0.0.0/0").value()});
  // Says that no port is a live relayed one, so the public address cannot be permitted on that
  // ground.
  const auto noLive = [](std::uint16_t) { return false; };
  EXPECT_TRUE(policy.permits(ip::make_address("10.20.1.1"), 80, noLive));
  EXPECT_TRUE(policy.permits(ip::make_address("203.0.113.5"), 80, noLive)); // opened by 0.0.0.0/0
  EXPECT_FALSE(policy.permits(ip::make_address("224.0.0.1"), 80, noLive));
  EXPECT_FALSE(policy.permits(ip::make_address("255.255.255.255"), 80, noLive));
  EXPECT_FALSE(policy.permits(ip::make_address("0.0.0.0"), 80, noLive));
}

TEST(PeerPolicy, DescribesItselfInOneLine)
{
  const PeerPolicy pub(ip::make_address("203.0.113.5"), {});
  EXPECT_EQ(
      pub.describe(),
      "denies 0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 127.0.0.0/8 169.254.0.0/16 172.16.0.0/12 192.0.0.0/24 "
      "192.168.0.0/16 198.18.0.0/15 ::1/128 fc00::/7 fe80::/10 and multicast; 203.0.113.5 only at its live "
      "relayed ports; allows nothing more");
  const PeerPolicy lo(ip::make_address("127.0.0.1"), {parsePrefix("192.168.7.0/24").value()});
  EXPECT_EQ(
      lo.describe(),
      "denies 0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 169.254.0.0/16 172.16.0.0/12 192.0.0.0/24 192.168.0.0/16 "
      "198.18.0.0/15 ::1/128 fc00::/7 fe80::/10 and multicast; 127.0.0.1 only at its live relayed ports; "
      "allows 127.0.0.0/8 192.168.7.0/24");
}

} // namespace
