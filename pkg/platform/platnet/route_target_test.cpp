#include "pkg/platform/platnet/route_target.h"

#include <gtest/gtest.h>

namespace cv::platnet {
namespace {

// A resolver over a fixed table that counts its lookups.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> names;
  int lookups = 0;

  LookupHostFunc Func() {
    return [this](const base::Context&,
                  const std::string& host) -> base::Result<std::vector<base::Addr>> {
      ++lookups;
      auto found = names.find(host);
      if (found == names.end()) return base::Errorf("lookup {}: no such host", host);
      std::vector<base::Addr> addresses;
      for (const std::string& text : found->second) addresses.push_back(base::MustParseAddr(text));
      return addresses;
    };
  }
};

TEST(RouteLookupHostTest, HostOfUrlsHostPortsAndBrackets) {
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"wss://[2001:db8::1]:443/relay?x=1", "2001:db8::1"},
      {"https://controller.example.com/api", "controller.example.com"},
      {"https://user@controller.example.com:8443", "controller.example.com"},
      {"192.0.2.5:8443", "192.0.2.5"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"relay.example.com", "relay.example.com"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Result<std::string> host = RouteLookupHost(c.target);
    ASSERT_TRUE(host.ok()) << host.error().Message();
    EXPECT_EQ(*host, c.want);
  }
  base::Result<std::string> bad = RouteLookupHost("wss://[2001:db8::1/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("parse route target \"wss://[2001:db8::1/x\": "))
      << bad.error().Message();
}

TEST(RouteTargetsTest, AddressValuesBytesAndTexts) {
  struct Case {
    std::string name;
    RouteTarget target;
    std::vector<std::string> want_addresses;
    std::string want_label;
    std::string want_error;
  };
  const Case cases[] = {
      {"mapped address value keeps its label",
       base::MustParseAddr("::ffff:192.0.2.1"),
       {"192.0.2.1"},
       "::ffff:192.0.2.1",
       ""},
      {"mapped raw bytes",
       RawAddress{base::MustParseAddr("::ffff:192.0.2.1").AsSlice()},
       {"192.0.2.1"},
       "192.0.2.1",
       ""},
      {"four raw bytes", RawAddress{{192, 0, 2, 9}}, {"192.0.2.9"}, "192.0.2.9", ""},
      {"zoned address value",
       base::MustParseAddr("fe80::1%eth0"),
       {"fe80::1%eth0"},
       "fe80::1%eth0",
       ""},
      {"unset address", base::Addr(), {}, "invalid IP", "invalid route target invalid IP"},
      {"raw bytes of another length",
       RawAddress{{1, 2, 3}},
       {},
       "?010203",
       "invalid route target ?010203"},
      {"no raw bytes", RawAddress{}, {}, "<nil>", "invalid route target <nil>"},
      {"text address", std::string("192.0.2.1:443"), {"192.0.2.1"}, "192.0.2.1", ""},
      {"text name",
       std::string("wss://relay.example.com:443/x"),
       {"198.51.100.1", "2001:db8::7"},
       "relay.example.com",
       ""},
      {"mapped answers become IPv4",
       std::string("mapped.example.com"),
       {"203.0.113.4"},
       "mapped.example.com",
       ""},
      {"unknown name",
       std::string("nowhere.example.com:80"),
       {},
       "nowhere.example.com",
       "resolve nowhere.example.com: lookup nowhere.example.com: no such host"},
  };
  FakeResolver resolver;
  resolver.names = {{"relay.example.com", {"198.51.100.1", "2001:db8::7"}},
                    {"mapped.example.com", {"::ffff:203.0.113.4"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedTargets resolved = RouteTargets(base::Background(), c.target, resolver.Func());
    std::vector<std::string> addresses;
    for (const base::Addr& addr : resolved.addresses) addresses.push_back(addr.String());
    EXPECT_EQ(addresses, c.want_addresses);
    EXPECT_EQ(resolved.label, c.want_label);
    EXPECT_EQ(RouteTargetLabel(c.target), c.want_label);
    EXPECT_EQ(resolved.error ? resolved.error.Message() : "", c.want_error);
  }
}

TEST(ResolveRouteTargetsTest, NetworkFiltersFamilies) {
  struct Case {
    std::string network;
    std::string target;
    std::vector<std::string> want_addresses;
    std::string want_error;
  };
  const Case cases[] = {
      {"ip6", "192.0.2.1", {}, "target 192.0.2.1 does not match network ip6"},
      {"tcp", "192.0.2.1", {"192.0.2.1"}, ""},
      {"tcp6", "[::ffff:192.0.2.1]:80", {"::ffff:192.0.2.1"}, ""},
      {"tcp4", "[::ffff:192.0.2.1]:80", {}, "target ::ffff:192.0.2.1 does not match network tcp4"},
      {"tcp4", "dual.example.com:443", {"198.51.100.1"}, ""},
      {"tcp6", "dual.example.com:443", {"2001:db8::7"}, ""},
      {"udp", "dual.example.com", {"198.51.100.1", "2001:db8::7"}, ""},
      {"tcp6",
       "v4only.example.com:443",
       {},
       "resolve v4only.example.com: no address matches network tcp6"},
  };
  FakeResolver resolver;
  resolver.names = {{"dual.example.com", {"198.51.100.1", "2001:db8::7"}},
                    {"v4only.example.com", {"203.0.113.4"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.target);
    ResolvedTargets resolved =
        ResolveRouteTargets(base::Background(), c.network, c.target, resolver.Func());
    std::vector<std::string> addresses;
    for (const base::Addr& addr : resolved.addresses) addresses.push_back(addr.String());
    EXPECT_EQ(addresses, c.want_addresses);
    EXPECT_EQ(resolved.error ? resolved.error.Message() : "", c.want_error);
  }
}

TEST(SplitHostPortTest, GoForms) {
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
  EXPECT_EQ(SplitHostPort("host:443")->second, "443");
  EXPECT_EQ(SplitHostPort("host").error().Message(), "address host: missing port in address");
  EXPECT_EQ(SplitHostPort("::1").error().Message(), "address ::1: too many colons in address");
  EXPECT_FALSE(SplitHostPort("[::1]x").ok());
}

TEST(LookupHostTest, SystemResolverAndCancellation) {
  base::Result<std::vector<base::Addr>> local = LookupHost(base::Background(), "localhost");
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_NE(std::find(local->begin(), local->end(), base::MustParseAddr("127.0.0.1")),
            local->end());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<std::vector<base::Addr>> cancelled = LookupHost(ctx, "localhost");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::Canceled));
}

}  // namespace
}  // namespace cv::platnet
