#include "pkg/utils/network_spec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cv::utils {
namespace {

struct Switches {
  bool allow_type = false;
  bool allow_name = false;
  bool allow_scan = false;
  bool require_ipv4 = false;
  bool attachment = false;
};

// kAttachAll is what the daemon's attached-network setting uses, kAttachBare what the local API,
// the command-line client and the network component use.
constexpr Switches kAttachAll{
    .allow_type = true, .allow_name = true, .allow_scan = true, .attachment = true};
constexpr Switches kAttachBare{.attachment = true};
constexpr Switches kTypeAndName{.allow_type = true, .allow_name = true};
constexpr Switches kAddresses{};
constexpr Switches kIPv4Addresses{.require_ipv4 = true};

base::Result<NetworkSpec> Parse(std::string_view spec, const Switches& s) {
  return ParseNetworkSpec(spec, s.allow_type, s.allow_name, s.allow_scan, s.require_ipv4,
                          s.attachment);
}

TEST(ParseNetworkSpecTest, Accepts) {
  struct Case {
    std::string name;
    std::string spec;
    Switches switches;
    NetworkSpec want;
  };
  const Case cases[] = {
      {"interface with options, blanks, semicolon and upper-case alias",
       "eth0, type=LAN; name=Office",
       kAttachAll,
       {.if_name = "eth0", .type = "joined-lan", .name = "Office"}},
      {"trimmed keys and values",
       " eth0 ; name = My Office ; type = served-wlan ",
       kAttachAll,
       {.if_name = "eth0", .type = "served-wlan", .name = "My Office"}},
      {"scan enabled", "scan=enabled,eth0", kAttachAll, {.if_name = "eth0", .scan = true}},
      {"scan disabled", "eth0, scan= disabled ", kAttachAll, {.if_name = "eth0", .scan = false}},
      {"scan default", "eth0, scan=default", kAttachAll, {.if_name = "eth0"}},
      {"bare interface", "wlan0", kAttachBare, {.if_name = "wlan0"}},
      {"bad prefix outside attachment is an interface name",
       "10.0.0.0/33",
       kAddresses,
       {.if_name = "10.0.0.0/33"}},
      {"single address normalised", " 10.1.2.3/16 ", kAddresses, {.net_addresses = {"10.1.0.0/16"}}},
      {"several addresses normalised, ordered and deduplicated",
       "2001:db8::1; 192.168.1.1, 10.1.2.3/16, 10.1.0.0/16",
       kTypeAndName,
       {.net_addresses = {"10.1.0.0/16", "192.168.1.1/32", "2001:db8::1/128"}}},
      {"IPv4 addresses when IPv4 is required",
       "10.0.0.0/8, 192.168.0.1",
       kIPv4Addresses,
       {.net_addresses = {"10.0.0.0/8", "192.168.0.1/32"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<NetworkSpec> got = Parse(c.spec, c.switches);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->if_name, c.want.if_name);
    EXPECT_EQ(got->net_addresses, c.want.net_addresses);
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->scan, c.want.scan);
  }
}

TEST(ParseNetworkSpecTest, Rejects) {
  struct Case {
    std::string name;
    std::string spec;
    Switches switches;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", kAttachAll, "network must not be empty"},
      {"empty item", "eth0,,name=x", kAttachAll, "network must not be empty"},
      {"blank item after semicolon", "eth0; ", kAttachAll, "network must not be empty"},
      {"options only", "type=lan", kAttachAll, "network must not be empty"},
      {"scan compared exactly", "eth0, scan=Enabled", kAttachAll,
       "scan option must be default, enabled, or disabled"},
      {"address in attachment mode", "10.0.0.1", kAttachBare,
       "network attachment requires an interface name"},
      {"invalid prefix in attachment mode", "10.0.0.0/33", kAttachBare,
       "network attachment requires a valid interface name"},
      {"two interfaces", "eth0, eth1", kAttachBare,
       "network attachment requires one interface name"},
      {"unknown key", "eth0, port=5", kAttachBare, "expected option type=<type> or name=<name>"},
      {"unknown key with scan allowed", "eth0, port=5", kAttachAll,
       "expected option type=<type>, name=<name>, or scan=<default|enabled|disabled>"},
      {"key compared exactly", "eth0, Name=x", kTypeAndName,
       "expected option type=<type> or name=<name>"},
      {"empty key", "eth0, =x", kTypeAndName, "expected option type=<type> or name=<name>"},
      {"type not allowed", "eth0, type=lan", kAttachBare, "network option \"type\" is not allowed"},
      {"name not allowed", "eth0, name=x", kAttachBare, "network option \"name\" is not allowed"},
      {"scan not allowed", "eth0, scan=enabled", kTypeAndName,
       "network option \"scan\" is not allowed"},
      {"duplicate name", "eth0, name=a, name=b", kAttachAll, "duplicate name option"},
      {"duplicate type", "eth0, type=lan; type=lan", kAttachAll, "duplicate type option"},
      {"duplicate scan after default", "eth0, scan=default, scan=enabled", kAttachAll,
       "duplicate scan option"},
      {"blank name", "eth0, name= ", kAttachAll, "name option must not be empty"},
      {"unknown type normalised in message", "eth0, type= Office ", kAttachAll,
       "unsupported type \"office\""},
      {"earlier item's error wins", "eth0, type=bogus, port=5", kAttachAll,
       "unsupported type \"bogus\""},
      {"interface among addresses", "10.0.0.0/8, eth0", kAddresses,
       "multiple network values must all be CIDR addresses"},
      {"IPv6 address when IPv4 is required", "2001:db8::1", kIPv4Addresses,
       "network addresses must be IPv4"},
      {"mixed list when IPv4 is required", "10.0.0.0/8, 2001:db8::/32", kIPv4Addresses,
       "network addresses must be IPv4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<NetworkSpec> got = Parse(c.spec, c.switches);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace cv::utils
