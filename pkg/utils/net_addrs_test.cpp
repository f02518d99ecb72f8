#include "pkg/utils/net_addrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/utils/network_types.h"

namespace cv::utils {
namespace {

using Texts = std::vector<std::string>;

TEST(NewNetAddrsTest, NormalisesAndOrders) {
  struct Case {
    std::string name;
    Texts input;
    Texts want;
    bool want_ipv4_only;
  };
  const Case cases[] = {
      {"masked, deduplicated, host prefixes, IPv4 first",
       {"10.1.2.3/16", " 10.1.0.0/16 ", "2001:db8::1", "192.168.1.1"},
       {"10.1.0.0/16", "192.168.1.1/32", "2001:db8::1/128"},
       false},
      {"by address as unsigned bytes, then shorter first",
       {"200.1.0.0/16", "10.0.0.0/16", "20.0.0.0/8", "10.0.0.0/8", "9.255.0.0/16"},
       {"9.255.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "20.0.0.0/8", "200.1.0.0/16"},
       true},
      {"IPv6 shortest form, zone dropped, masked",
       {"fe80::1%eth0", "2001:DB8:0:0::5/64", "::/0", "\t2001:db8::/64\n"},
       {"::/0", "2001:db8::/64", "fe80::1/128"},
       false},
      {"IPv4-mapped IPv6 is IPv6", {"::ffff:10.0.0.1"}, {"::ffff:10.0.0.1/128"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<NetAddrs> addrs = NewNetAddrs(c.input);
    ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
    EXPECT_EQ(addrs->Strings(), c.want);
    EXPECT_EQ(addrs->IsIPv4Only(), c.want_ipv4_only);
  }
}

TEST(NewNetAddrsTest, Failures) {
  struct Case {
    std::string name;
    Texts input;
    std::string want;
  };
  const Case cases[] = {
      {"no texts", {}, "network addresses must not be empty"},
      {"blank text", {"10.0.0.0/8", "  "}, "network address must not be empty"},
      {"neither prefix nor address",
       {"10.0.0.0/8", " office "},
       "invalid network address \"office\": "},
      {"prefix too long", {"10.0.0.0/33"}, "invalid network address \"10.0.0.0/33\": "},
      {"zone in a prefix", {"fe80::1%eth0/64"}, "invalid network address \"fe80::1%eth0/64\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<NetAddrs> addrs = NewNetAddrs(c.input);
    ASSERT_FALSE(addrs.ok());
    const std::string message = addrs.error().Message();
    EXPECT_EQ(message.substr(0, c.want.size()), c.want) << message;
    if (c.want.ends_with(": ")) {
      EXPECT_FALSE(addrs.error().Causes().empty());  // the parse error stays inspectable
      EXPECT_GT(message.size(), c.want.size());
    } else {
      EXPECT_EQ(message, c.want);
    }
  }
}

TEST(PrimaryNetAddressTest, FirstOrEmpty) {
  EXPECT_EQ(PrimaryNetAddress({}), "");
  EXPECT_EQ(PrimaryNetAddress({"10.0.0.0/8", "10.1.0.0/16"}), "10.0.0.0/8");
}

TEST(NetworkTypeTest, NormalizeAndValidate) {
  struct Case {
    std::string input;
    std::string want;
    bool want_valid;
  };
  const Case cases[] = {
      {" WLAN ", "joined-wlan", true},     {"lan", "joined-lan", true},
      {"Served-LAN", "served-lan", true},  {"\tinternet\n", "internet", true},
      {" Office ", "office", false},       {"", "", false},
      {"joined lan", "joined lan", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string normalized = NormalizeNetworkType(c.input);
    EXPECT_EQ(normalized, c.want);
    EXPECT_EQ(IsValidNetworkType(normalized), c.want_valid);
  }
  // Validation is exact: aliases and untrimmed text count only after normalising.
  EXPECT_FALSE(IsValidNetworkType("lan"));
  EXPECT_FALSE(IsValidNetworkType(" wan"));
  EXPECT_FALSE(IsValidNetworkType("WAN"));
}

TEST(NetworkTypeTest, TheThirteenTypesInOrder) {
  const auto types = NetworkTypes();
  ASSERT_EQ(types.size(), 13u);
  EXPECT_EQ(types.front(), "joined-lan");
  EXPECT_EQ(types[3], "joined-wlan");
  EXPECT_EQ(types.back(), "service");
  for (std::string_view type : types) EXPECT_TRUE(IsValidNetworkType(type)) << type;
}

}  // namespace
}  // namespace cv::utils
