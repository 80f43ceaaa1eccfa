/*
 * Feeds tables of accepted and refused texts to the address, prefix and host:port parsers and
 * compares the printed or split results. The cases concentrate on the borders: zones, leading
 * zeros, mapped IPv4, prefix lengths and misplaced brackets.
 */
#include "config/netip.hpp"

#include <gtest/gtest.h>

namespace velmo::config {
namespace {

TEST(ParseAddr, Forms) {
  struct Case {
    std::string_view in;
    std::string want;  // empty: refused
    bool loopback;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.9.8.7", "127.9.8.7", true},
      {"10.0.0.1", "10.0.0.1", false},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"fe80::1%eth0", "fe80::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"010.0.0.1", "", false},
      {"1.2.3", "", false},
      {"1.2.3.4%eth0", "", false},
      {"fe80::1%", "", false},
      {"localhost", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // A refused text becomes "", which matches an empty want; loopback is then not checked.
    EXPECT_EQ(a ? a->String() : "", c.want) << c.in;
    if (a) {
      EXPECT_EQ(a->IsLoopback(), c.loopback) << c.in;
    }
  }
}

TEST(Prefix, ParseMaskContain) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*ParseAddr("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("::ffff:10.0.0.1"))) << "families stay apart";
  // 33 is not a multiple of eight, so this covers a byte that is masked in part.
  EXPECT_EQ(ParsePrefix("2001:db8::1/33")->Masked().String(), "2001:db8::/33");
  EXPECT_EQ(ParsePrefix("1.2.3.4/32")->Masked().String(), "1.2.3.4/32");
  // Clears all four IPv4 bytes while the result must still print as IPv4.
  EXPECT_EQ(ParsePrefix("1.2.3.4/0")->Masked().String(), "0.0.0.0/0");
  // The zone case matters because ParseAddr alone would accept that address.
  for (auto bad : {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/08", "1.2.3.4/+8", "::1/129", "fe80::1%eth0/64", "1.2.3.4"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view in;
    std::string host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1", "4000", true},
      {":80", "", "80", true},
      {"[::]:443", "::", "443", true},
      {"host:", "host", "", true},
      {"host", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
      {"[::1:80", "", "", false},
      {"a[b]:80", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Stops at the first mismatch, so host and port are read from a result known to hold them.
    ASSERT_EQ(bool(r), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  // Brackets appear just for a host with a colon, the reverse of what splitting removes.
  EXPECT_EQ(JoinHostPort("::", "80"), "[::]:80");
  EXPECT_EQ(JoinHostPort("0.0.0.0", "80"), "0.0.0.0:80");
}

}  // namespace
}  // namespace velmo::config
