#include "base/netip.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <unordered_set>

namespace cv::base {
namespace {

TEST(ParseAddrTest, AcceptsAndPrintsCanonicalForms) {
  struct Case {
    const char* input;
    const char* want;
    int bit_len;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.168.140.255", "192.168.140.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:DB8::ABCD", "2001:db8::abcd", 128},
      // RFC 5952: the longest zero run is compressed, the first of equal runs, never one group.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"::192.168.1.1", "::c0a8:101", 128},
      // IPv4-mapped addresses stay IPv6 but print their IPv4 part dotted.
      {"::ffff:192.168.140.255", "::ffff:192.168.140.255", 128},
      {"::ffff:c0a8:8cff", "::ffff:192.168.140.255", 128},
      {"::ffff:0:0", "::ffff:0.0.0.0", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1cc0:3e8c:119f:c2e1%18", "fe80::1cc0:3e8c:119f:c2e1%18", 128},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128},
      {"::%lo", "::%lo", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Addr> addr = ParseAddr(c.input);
    ASSERT_TRUE(addr.ok()) << addr.error().Message();
    EXPECT_EQ(addr->String(), c.want);
    EXPECT_EQ(addr->BitLen(), c.bit_len);
    EXPECT_EQ(ParseAddr(addr->String()).value_or(Addr()), *addr) << "text form must round-trip";
  }
}

TEST(ParseAddrTest, RejectsWhatGoRejects) {
  const char* cases[] = {
      "",
      "bad",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.00",
      "1.2.3.256",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      "-1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4%eth0",
      "1.2.3.4:80",
      "%eth0",
      "fe80::1%",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1::2::3",
      "::1::",
      "12345::",
      "gggg::",
      ":1",
      "1:",
      "[::1]",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3",
      "::ffff:1.2.3.4.5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1.2.3.4::",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseAddr(c).ok());
  }
}

TEST(ParseAddrTest, ErrorTextsReadLikeGo) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"bad", "ParseAddr(\"bad\"): unable to parse IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Addr> addr = ParseAddr(c.input);
    ASSERT_FALSE(addr.ok());
    EXPECT_EQ(addr.error().Message(), c.want);
  }
}

TEST(AddrTest, Classification) {
  enum Flag {
    kLoopback = 1,
    kPrivate = 2,
    kLinkLocalUnicast = 4,
    kLinkLocalMulticast = 8,
    kInterfaceLocalMulticast = 16,
    kMulticast = 32,
    kUnspecified = 64,
    kGlobalUnicast = 128,
  };
  struct Case {
    const char* input;
    int want;
  } cases[] = {
      {"127.0.0.1", kLoopback},
      {"::1", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"10.1.2.3", kPrivate | kGlobalUnicast},
      {"172.16.0.1", kPrivate | kGlobalUnicast},
      {"172.31.255.255", kPrivate | kGlobalUnicast},
      {"172.32.0.1", kGlobalUnicast},
      {"192.168.1.1", kPrivate | kGlobalUnicast},
      {"::ffff:192.168.1.1", kPrivate | kGlobalUnicast},
      {"fc00::1", kPrivate | kGlobalUnicast},
      {"fd7a:115c::1", kPrivate | kGlobalUnicast},
      {"fe00::1", kGlobalUnicast},
      {"169.254.1.1", kLinkLocalUnicast},
      {"fe80::1%eth0", kLinkLocalUnicast},
      {"febf::1", kLinkLocalUnicast},
      {"fec0::1", kGlobalUnicast},
      {"224.0.0.251", kMulticast | kLinkLocalMulticast},
      {"239.1.1.1", kMulticast},
      {"ff02::1", kMulticast | kLinkLocalMulticast},
      {"ff01::1", kMulticast | kInterfaceLocalMulticast},
      {"ff05::2", kMulticast},
      {"0.0.0.0", kUnspecified},
      {"::", kUnspecified},
      {"::ffff:0.0.0.0", 0},
      {"255.255.255.255", 0},
      {"8.8.8.8", kGlobalUnicast},
      {"2001:db8::1", kGlobalUnicast},
  };
  auto flags = [](const Addr& a) {
    return (a.IsLoopback() ? kLoopback : 0) | (a.IsPrivate() ? kPrivate : 0) |
           (a.IsLinkLocalUnicast() ? kLinkLocalUnicast : 0) |
           (a.IsLinkLocalMulticast() ? kLinkLocalMulticast : 0) |
           (a.IsInterfaceLocalMulticast() ? kInterfaceLocalMulticast : 0) |
           (a.IsMulticast() ? kMulticast : 0) | (a.IsUnspecified() ? kUnspecified : 0) |
           (a.IsGlobalUnicast() ? kGlobalUnicast : 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(flags(MustParseAddr(c.input)), c.want);
  }
  EXPECT_EQ(flags(Addr()), 0);
}

TEST(AddrTest, FamiliesMappingAndZones) {
  Addr v4 = MustParseAddr("1.2.3.4");
  Addr mapped = MustParseAddr("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.WithZone("eth0").Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(MustParseAddr("::1").Unmap(), MustParseAddr("::1"));

  EXPECT_EQ(v4.WithZone("eth0"), v4) << "IPv4 addresses carry no zone";
  Addr zoned = MustParseAddr("fe80::1").WithZone("eth0");
  EXPECT_EQ(zoned.Zone(), "eth0");
  EXPECT_EQ(zoned, MustParseAddr("fe80::1%eth0"));
  EXPECT_EQ(zoned.WithZone(""), MustParseAddr("fe80::1"));

  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Addr().WithZone("eth0"), Addr());
}

TEST(AddrTest, ByteForms) {
  Addr v4 = AddrFrom4({192, 0, 2, 1});
  EXPECT_EQ(v4.String(), "192.0.2.1");
  EXPECT_EQ(v4.As4(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(v4.AsSlice(), (std::vector<std::uint8_t>{192, 0, 2, 1}));
  std::array<std::uint8_t, 16> mapped_bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(v4.As16(), mapped_bytes);

  Addr mapped = AddrFrom16(mapped_bytes);
  EXPECT_TRUE(mapped.Is4In6()) << "AddrFrom16 never unmaps";
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_EQ(mapped.AsSlice().size(), 16u);

  EXPECT_EQ(AddrFromSlice(std::vector<std::uint8_t>{192, 0, 2, 1}), v4);
  EXPECT_EQ(AddrFromSlice(mapped_bytes), mapped);
  EXPECT_EQ(AddrFromSlice(std::vector<std::uint8_t>{1, 2, 3}), std::nullopt);
  EXPECT_EQ(AddrFromSlice({}), std::nullopt);
  EXPECT_TRUE(Addr().AsSlice().empty());

  EXPECT_THROW(MustParseAddr("::1").As4(), std::logic_error);
  EXPECT_THROW(Addr().As4(), std::logic_error);
  EXPECT_THROW(MustParseAddr("bad"), std::invalid_argument);
  EXPECT_EQ(IPv4Unspecified().String(), "0.0.0.0");
  EXPECT_EQ(IPv6Unspecified().String(), "::");
}

TEST(AddrTest, NextAndPrev) {
  struct Case {
    const char* input;
    const char* next;  // "" for the invalid address
    const char* prev;
  } cases[] = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"1.2.4.0", "1.2.4.1", "1.2.3.255"},
      {"255.255.255.255", "", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"::", "::1", ""},
      {"::ffff", "::1:0", "::fffe"},
      {"::ffff:255.255.255.255", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  auto text = [](const Addr& a) { return a.IsValid() ? a.String() : std::string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Addr addr = MustParseAddr(c.input);
    EXPECT_EQ(text(addr.Next()), c.next);
    EXPECT_EQ(text(addr.Prev()), c.prev);
  }
  EXPECT_FALSE(Addr().Next().IsValid());
  EXPECT_FALSE(Addr().Prev().IsValid());
}

TEST(AddrTest, OrderIsBitLengthThenBytesThenZone) {
  std::vector<Addr> sorted = {
      Addr(),
      MustParseAddr("1.2.3.4"),
      MustParseAddr("1.2.3.5"),
      MustParseAddr("255.255.255.255"),
      MustParseAddr("::"),
      MustParseAddr("::1"),
      MustParseAddr("::ffff:1.2.3.4"),
      MustParseAddr("fe80::1"),
      MustParseAddr("fe80::1%eth0"),
      MustParseAddr("fe80::1%eth1"),
      MustParseAddr("fe80::2"),
  };
  std::vector<Addr> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    SCOPED_TRACE(sorted[i].String());
    EXPECT_EQ(sorted[i].Compare(sorted[i + 1]), -1);
    EXPECT_EQ(sorted[i + 1].Compare(sorted[i]), 1);
    EXPECT_EQ(sorted[i].Compare(sorted[i]), 0);
  }
}

TEST(AddrTest, HashesForUnorderedContainers) {
  std::unordered_set<Addr> addrs = {MustParseAddr("fe80::1"), MustParseAddr("fe80::1%eth0"),
                                    MustParseAddr("1.2.3.4"), MustParseAddr("::ffff:1.2.3.4")};
  EXPECT_EQ(addrs.size(), 4u);
  EXPECT_TRUE(addrs.contains(MustParseAddr("fe80:0::1%eth0")));
  EXPECT_FALSE(addrs.contains(MustParseAddr("fe80::1%eth1")));

  std::unordered_set<Prefix> prefixes = {MustParsePrefix("10.0.0.0/8"),
                                         MustParsePrefix("10.0.0.0/9")};
  EXPECT_TRUE(prefixes.contains(MustParsePrefix("10.0.0.0/8")));
  EXPECT_FALSE(prefixes.contains(MustParsePrefix("10.0.0.1/8")));

  std::unordered_set<AddrPort> addr_ports = {MustParseAddrPort("1.2.3.4:80")};
  EXPECT_TRUE(addr_ports.contains(MustParseAddrPort("1.2.3.4:80")));
  EXPECT_FALSE(addr_ports.contains(MustParseAddrPort("1.2.3.4:81")));
}

TEST(ParsePrefixTest, AcceptsAndMasks) {
  struct Case {
    const char* input;
    const char* want;
    const char* masked;
  } cases[] = {
      {"1.2.3.4/24", "1.2.3.4/24", "1.2.3.0/24"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"192.168.1.255/31", "192.168.1.255/31", "192.168.1.254/31"},
      {"::/0", "::/0", "::/0"},
      {"2001:db8::1/64", "2001:db8::1/64", "2001:db8::/64"},
      {"2001:db8:ffff::/33", "2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"fe80::1/128", "fe80::1/128", "fe80::1/128"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"::ffff:1.2.3.4/95", "::ffff:1.2.3.4/95", "::fffe:0:0/95"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Prefix> prefix = ParsePrefix(c.input);
    ASSERT_TRUE(prefix.ok()) << prefix.error().Message();
    EXPECT_EQ(prefix->String(), c.want);
    EXPECT_EQ(prefix->Masked().String(), c.masked);
  }
}

TEST(ParsePrefixTest, RejectsWhatGoRejects) {
  struct Case {
    const char* input;
    const char* want;  // error text
  } cases[] = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"::1/129", "netip.ParsePrefix(\"::1/129\"): prefix length out of range"},
      {"1.2.3.4/08", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\""},
      {"1.2.3.4/00", "netip.ParsePrefix(\"1.2.3.4/00\"): bad bits after slash: \"00\""},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"1.2.3.4/+8", "netip.ParsePrefix(\"1.2.3.4/+8\"): bad bits after slash: \"+8\""},
      {"1.2.3.4/ 8", "netip.ParsePrefix(\"1.2.3.4/ 8\"): bad bits after slash: \" 8\""},
      {"1.2.3.4/8a", "netip.ParsePrefix(\"1.2.3.4/8a\"): bad bits after slash: \"8a\""},
      {"1.2.3.4/99999999999999999999",
       "netip.ParsePrefix(\"1.2.3.4/99999999999999999999\"): bad bits after slash: "
       "\"99999999999999999999\""},
      {"fe80::1%eth0/64",
       "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"/24", "netip.ParsePrefix(\"/24\"): ParseAddr(\"\"): unable to parse IP"},
      {"1.2.3.4/24/",
       "netip.ParsePrefix(\"1.2.3.4/24/\"): ParseAddr(\"1.2.3.4/24\"): "
       "unexpected character (at \"/24\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Prefix> prefix = ParsePrefix(c.input);
    ASSERT_FALSE(prefix.ok());
    EXPECT_EQ(prefix.error().Message(), c.want);
  }
}

TEST(PrefixTest, PrefixFromValidatesAndDropsZone) {
  EXPECT_EQ(PrefixFrom(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  Prefix too_long = PrefixFrom(MustParseAddr("1.2.3.4"), 33);
  EXPECT_FALSE(too_long.IsValid());
  EXPECT_EQ(too_long.Bits(), -1);
  EXPECT_EQ(too_long.Addr(), MustParseAddr("1.2.3.4"));
  EXPECT_EQ(too_long.String(), "invalid Prefix");
  EXPECT_FALSE(too_long.Masked().IsValid());
  EXPECT_FALSE(PrefixFrom(MustParseAddr("::1"), -1).IsValid());
  EXPECT_FALSE(PrefixFrom(Addr(), 0).IsValid());
  EXPECT_TRUE(PrefixFrom(MustParseAddr("::1"), 128).IsSingleIP());
  EXPECT_TRUE(MustParsePrefix("1.2.3.4/32").IsSingleIP());
  EXPECT_FALSE(MustParsePrefix("1.2.3.4/31").IsSingleIP());
  EXPECT_FALSE(Prefix().IsSingleIP());
  EXPECT_THROW(MustParsePrefix("1.2.3.4/33"), std::invalid_argument);
}

TEST(PrefixTest, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", false},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the prefix do not matter
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "1.2.3.4", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.0/25", "1.2.3.127", true},
      {"1.2.3.0/25", "1.2.3.128", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses are in no prefix
      {"fe80::/10", "febf::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.addr);
    EXPECT_EQ(MustParsePrefix(c.prefix).Contains(MustParseAddr(c.addr)), c.want);
  }
  EXPECT_FALSE(Prefix().Contains(MustParseAddr("1.2.3.4")));
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Contains(Addr()));
}

TEST(PrefixTest, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},       {"10.0.0.0/8", "11.0.0.0/8", false},
      {"10.0.0.0/8", "10.0.0.0/8", true},        {"0.0.0.0/0", "1.2.3.4/32", true},
      {"1.2.3.0/24", "1.2.4.0/24", false},       {"1.2.3.0/24", "1.2.3.77/32", true},
      {"1.2.3.9/24", "1.2.3.200/25", true},      {"::/0", "1.2.3.4/32", false},
      {"::/0", "::ffff:1.2.3.4/128", true},      {"2001:db8::/32", "2001:db8:ffff::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    Prefix a = MustParsePrefix(c.a);
    Prefix b = MustParsePrefix(c.b);
    EXPECT_EQ(a.Overlaps(b), c.want);
    EXPECT_EQ(b.Overlaps(a), c.want);
  }
  EXPECT_FALSE(Prefix().Overlaps(Prefix()));
  EXPECT_FALSE(Prefix().Overlaps(MustParsePrefix("0.0.0.0/0")));
}

TEST(PrefixTest, OrderIsFamilyThenAddressThenLength) {
  std::vector<Prefix> sorted = {
      Prefix(),
      MustParsePrefix("1.2.0.0/16"),
      MustParsePrefix("1.2.3.0/24"),
      MustParsePrefix("1.2.3.0/25"),
      MustParsePrefix("10.0.0.0/8"),
      MustParsePrefix("::/0"),
      MustParsePrefix("2001:db8::/32"),
      MustParsePrefix("2001:db8::/48"),
  };
  std::vector<Prefix> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_NE(MustParsePrefix("1.2.3.4/24"), MustParsePrefix("1.2.3.0/24")) << "no implicit mask";
}

TEST(ParseAddrPortTest, AcceptsBracketedIPv6AndPlainIPv4) {
  struct Case {
    const char* input;
    const char* addr;
    std::uint16_t port;
    const char* want;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", 80, "1.2.3.4:80"},
      {"1.2.3.4:0", "1.2.3.4", 0, "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4", 65535, "1.2.3.4:65535"},
      {"1.2.3.4:080", "1.2.3.4", 80, "1.2.3.4:80"},
      {"[::1]:80", "::1", 80, "[::1]:80"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", 53, "[fe80::1%eth0]:53"},
      {"[::ffff:1.2.3.4]:443", "::ffff:1.2.3.4", 443, "[::ffff:1.2.3.4]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<AddrPort> addr_port = ParseAddrPort(c.input);
    ASSERT_TRUE(addr_port.ok()) << addr_port.error().Message();
    EXPECT_EQ(addr_port->Addr(), MustParseAddr(c.addr));
    EXPECT_EQ(addr_port->Port(), c.port);
    EXPECT_EQ(addr_port->String(), c.want);
  }
}

TEST(ParseAddrPortTest, Rejects) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "not an ip:port"},
      {"1.2.3.4:", "no port"},
      {":80", "no IP"},
      {"[::1:80", "missing ]"},
      {"[::1]80", "missing ]"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:-1", "invalid port \"-1\" parsing \"1.2.3.4:-1\""},
      {"1.2.3.4:8a", "invalid port \"8a\" parsing \"1.2.3.4:8a\""},
      {"[1.2.3.4]:80",
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"::1:80",
       "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"1.2.3.256:80", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<AddrPort> addr_port = ParseAddrPort(c.input);
    ASSERT_FALSE(addr_port.ok());
    EXPECT_EQ(addr_port.error().Message(), c.want);
  }
}

TEST(AddrPortTest, OrderAndInvalidValue) {
  std::vector<AddrPort> sorted = {AddrPort(), MustParseAddrPort("1.2.3.4:80"),
                                  MustParseAddrPort("1.2.3.4:443"), MustParseAddrPort("1.2.3.5:1"),
                                  MustParseAddrPort("[::1]:1")};
  std::vector<AddrPort> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
  EXPECT_EQ(AddrPortFrom(MustParseAddr("::1"), 8080).String(), "[::1]:8080");
  EXPECT_EQ(fmt::format("{} {} {}", MustParseAddr("::1"), MustParsePrefix("10.0.0.0/8"),
                        MustParseAddrPort("1.2.3.4:5")),
            "::1 10.0.0.0/8 1.2.3.4:5");
}

TEST(SockAddrTest, RoundTrips) {
  struct Case {
    const char* input;
    int family;
    const char* want;
  } cases[] = {
      {"1.2.3.4:80", AF_INET, "1.2.3.4:80"},
      {"[2001:db8::1]:443", AF_INET6, "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:80", AF_INET6, "[::ffff:1.2.3.4]:80"},
      {"[fe80::1%lo]:53", AF_INET6, "[fe80::1%lo]:53"},
      // A numeric zone is a scope id; with no interface of that index it comes back as a number.
      {"[fe80::1%4000000]:53", AF_INET6, "[fe80::1%4000000]:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<SockAddr> sock_addr = ToSockAddr(MustParseAddrPort(c.input));
    ASSERT_TRUE(sock_addr.ok()) << sock_addr.error().Message();
    EXPECT_EQ(sock_addr->get()->sa_family, c.family);
    EXPECT_EQ(sock_addr->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    Result<AddrPort> back = FromSockAddr(sock_addr->get(), sock_addr->length);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->String(), c.want);
  }
}

TEST(SockAddrTest, FieldsAreInNetworkOrder) {
  SockAddr v4 = ToSockAddr(MustParseAddrPort("192.0.2.1:8080")).value();
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&v4.storage);
  EXPECT_EQ(ntohs(sin->sin_port), 8080);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xc0000201u);

  SockAddr v6 = ToSockAddr(MustParseAddrPort("[fe80::1%lo]:53")).value();
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&v6.storage);
  EXPECT_EQ(ntohs(sin6->sin6_port), 53);
  EXPECT_EQ(sin6->sin6_scope_id, if_nametoindex("lo"));
  EXPECT_EQ(sin6->sin6_addr.s6_addr[0], 0xfe);
  EXPECT_EQ(sin6->sin6_addr.s6_addr[15], 1);
}

TEST(SockAddrTest, Errors) {
  EXPECT_FALSE(ToSockAddr(AddrPort()).ok());
  Result<SockAddr> unknown_zone = ToSockAddr(MustParseAddrPort("[fe80::1%nosuchif0]:53"));
  ASSERT_FALSE(unknown_zone.ok());
  EXPECT_EQ(unknown_zone.error().Message(),
            "address [fe80::1%nosuchif0]:53: no network interface named \"nosuchif0\"");

  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  EXPECT_FALSE(FromSockAddr(reinterpret_cast<sockaddr*>(&unix_address), sizeof(unix_address)).ok());
  SockAddr v6 = ToSockAddr(MustParseAddrPort("[::1]:1")).value();
  EXPECT_FALSE(FromSockAddr(v6.get(), sizeof(sockaddr_in)).ok()) << "truncated sockaddr_in6";
  EXPECT_FALSE(FromSockAddr(nullptr, 0).ok());
}

TEST(NetipJsonTest, TextFormsRoundTrip) {
  nlohmann::ordered_json json = {{"addr", MustParseAddr("fe80::1%eth0")},
                                 {"prefix", MustParsePrefix("10.0.0.0/8")},
                                 {"endpoint", MustParseAddrPort("[::1]:51820")},
                                 {"unset", Addr()}};
  EXPECT_EQ(json.dump(),
            R"({"addr":"fe80::1%eth0","prefix":"10.0.0.0/8","endpoint":"[::1]:51820","unset":""})");
  EXPECT_EQ(json["addr"].get<Addr>(), MustParseAddr("fe80::1%eth0"));
  EXPECT_EQ(json["prefix"].get<Prefix>(), MustParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(json["endpoint"].get<AddrPort>(), MustParseAddrPort("[::1]:51820"));
  EXPECT_EQ(json["unset"].get<Addr>(), Addr());
  EXPECT_EQ(nlohmann::ordered_json(Prefix()).get<Prefix>(), Prefix());
  EXPECT_EQ(nlohmann::ordered_json(AddrPort()).get<AddrPort>(), AddrPort());
}

TEST(NetipJsonTest, BadValuesThrowNlohmannErrors) {
  EXPECT_THROW(nlohmann::ordered_json("1.2.3").get<Addr>(), nlohmann::ordered_json::exception);
  EXPECT_THROW(nlohmann::ordered_json(5).get<Addr>(), nlohmann::ordered_json::exception);
  EXPECT_THROW(nlohmann::ordered_json("1.2.3.4/33").get<Prefix>(),
               nlohmann::ordered_json::exception);
  EXPECT_THROW(nlohmann::ordered_json("::1:80").get<AddrPort>(), nlohmann::ordered_json::exception);
  try {
    (void)nlohmann::ordered_json("01.2.3.4").get<Addr>();
    ADD_FAILURE() << "no exception";
  } catch (const nlohmann::ordered_json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("IPv4 field has octet with leading zero"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace cv::base
