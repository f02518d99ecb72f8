#include "pkg/platform/platnet/route_select.h"

#include <gtest/gtest.h>

#include "pkg/platform/platnet/fake_provider_testing.h"

namespace cv::platnet {
namespace {

using testing::Decision;

Interface Running(std::int64_t index, std::string name, std::string kind,
                  std::vector<std::string> prefixes) {
  Interface interface;
  interface.index = index;
  interface.name = std::move(name);
  interface.is_virtual = kind == "virtual" || kind == "bridge" || kind == "tunnel";
  interface.is_internal = interface.is_virtual;
  interface.kind = std::move(kind);
  interface.is_up = interface.is_running = true;
  for (const std::string& prefix : prefixes) {
    interface.addresses.push_back(base::MustParsePrefix(prefix));
  }
  return interface;
}

RouteRow Row(std::string_view destination, std::int64_t index, std::string_view next_hop,
             std::int64_t metric) {
  return {base::MustParsePrefix(destination), index,
          next_hop.empty() ? base::Addr() : base::MustParseAddr(next_hop), metric};
}

const std::vector<Interface> kInterfaces = {
    Running(1, "Ethernet", "physical", {"192.168.1.20/24", "2001:db8::20/64", "fe80::5/64"}),
    Running(2, "Wi-Fi", "physical", {"10.0.0.20/24"}),
    Running(3, "corva0", "tunnel", {"100.64.0.1/10"}),
    Running(4, "vEthernet", "virtual", {"172.20.0.1/20"}),
    Running(5, "APIPA", "physical", {"169.254.7.7/16"}),
    Running(6, "NoV4", "physical", {"2001:db8:6::1/64"}),
    Running(7, "LinkLocalFirst", "physical", {"fe80::7/64", "2001:db8:7::1/64"}),
};

TEST(RouteFromTableTest, ChoosesByPrefixMetricAndOrder) {
  struct Case {
    std::string name;
    std::vector<RouteRow> rows;
    std::string destination;
    std::string want_interface;
    std::string want_source;
    std::string want_gateway;  // empty: on-link
    std::string want_error;
  };
  const Case cases[] = {
      {"lower metric default wins",
       {Row("0.0.0.0/0", 2, "10.0.0.1", 25), Row("0.0.0.0/0", 1, "192.168.1.1", 5)},
       "8.8.8.8",
       "Ethernet",
       "192.168.1.20",
       "192.168.1.1",
       ""},
      {"longer prefix beats metric",
       {Row("0.0.0.0/0", 2, "10.0.0.1", 0), Row("10.0.0.0/8", 1, "0.0.0.0", 50)},
       "10.1.2.3",
       "Ethernet",
       "192.168.1.20",
       "",
       ""},
      {"equal prefix and metric: first read",
       {Row("0.0.0.0/0", 2, "10.0.0.1", 5), Row("0.0.0.0/0", 1, "192.168.1.1", 5)},
       "8.8.8.8",
       "Wi-Fi",
       "10.0.0.20",
       "10.0.0.1",
       ""},
      {"tunnel, virtual and unknown interfaces are never chosen",
       {Row("0.0.0.0/0", 3, "", 0), Row("0.0.0.0/0", 4, "172.20.0.254", 0),
        Row("0.0.0.0/0", 99, "10.0.0.1", 0), Row("8.0.0.0/8", 2, "10.0.0.1", 900)},
       "8.8.8.8",
       "Wi-Fi",
       "10.0.0.20",
       "10.0.0.1",
       ""},
      {"only internal routes",
       {Row("0.0.0.0/0", 3, "", 0), Row("0.0.0.0/0", 4, "", 0)},
       "8.8.8.8",
       "",
       "",
       "",
       "no underlay route found"},
      {"link-local source only",
       {Row("0.0.0.0/0", 5, "169.254.0.1", 0)},
       "8.8.8.8",
       "",
       "",
       "",
       "no usable underlay route found: all candidates have link-local source addresses"},
      {"link-local source skipped for another",
       {Row("0.0.0.0/0", 5, "169.254.0.1", 0), Row("0.0.0.0/0", 2, "10.0.0.1", 100)},
       "8.8.8.8",
       "Wi-Fi",
       "10.0.0.20",
       "10.0.0.1",
       ""},
      {"no IPv4 address: unset source is still usable",
       {Row("0.0.0.0/0", 6, "", 0)},
       "8.8.8.8",
       "NoV4",
       "invalid IP",
       "",
       ""},
      {"IPv6 source is the first IPv6 address",
       {Row("::/0", 1, "2001:db8::1", 1024), Row("0.0.0.0/0", 1, "192.168.1.1", 0)},
       "2001:db8:ff::1",
       "Ethernet",
       "2001:db8::20",
       "2001:db8::1",
       ""},
      {"the first IPv6 address decides, also when it is link-local",
       {Row("::/0", 7, "fe80::1", 1024)},
       "2001:db8:ff::1",
       "",
       "",
       "",
       "no usable underlay route found: all candidates have link-local source addresses"},
      {"zoned destination matches no prefix",
       {Row("::/0", 1, "2001:db8::1", 1024)},
       "fe80::9%eth0",
       "",
       "",
       "",
       "no underlay route found"},
      {"other family only",
       {Row("::/0", 1, "2001:db8::1", 0)},
       "8.8.8.8",
       "",
       "",
       "",
       "no underlay route found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RouteDecision> decision =
        RouteFromTable(base::MustParseAddr(c.destination), c.rows, kInterfaces);
    if (!c.want_error.empty()) {
      EXPECT_EQ(decision.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(decision.ok()) << decision.error().Message();
    EXPECT_EQ(decision->target, base::MustParseAddr(c.destination));
    EXPECT_EQ(decision->interface_name, c.want_interface);
    EXPECT_EQ(decision->source_address.String(), c.want_source);
    EXPECT_EQ(decision->gateway.String(), c.want_gateway.empty() ? "invalid IP" : c.want_gateway);
    EXPECT_FALSE(decision->is_os_default);
  }
}

TEST(SelectBestUnderlayRouteTest, InterfaceNameBreaksTheLastTie) {
  UnderlayRouteCandidate a{base::MustParseAddr("8.8.8.8"), "eth1", {}, {}, 0, 5, 3};
  UnderlayRouteCandidate b = a;
  b.interface_name = "eth0";
  EXPECT_EQ(SelectBestUnderlayRoute({a, b})->interface_name, "eth0");
  EXPECT_EQ(SelectBestUnderlayRoute({}).error().Message(), "no underlay route found");
}

TEST(WindowsRouteToMultipleTest, ReadsOnceAndFailsEveryDestinationTogether) {
  int table_reads = 0;
  HostOps ops;
  ops.list_interfaces = [] {
    HostInterface eth;
    eth.index = 1;
    eth.name = "Ethernet";
    eth.flags = {true, false, true};
    eth.addresses = {"192.168.1.20/24"};
    return base::Result(std::vector<HostInterface>{eth});
  };
  ops.read_counters = [] { return base::Result(std::map<std::string, HostCounters>{}); };
  ops.discover_gateways = [] { return base::Result(std::vector<std::vector<std::uint8_t>>{}); };
  ops.read_route_table = [&] {
    ++table_reads;
    return base::Result(std::vector<RouteRow>{Row("0.0.0.0/0", 1, "192.168.1.1", 0)});
  };
  const std::vector<base::Addr> destinations = {base::MustParseAddr("8.8.8.8"),
                                                base::MustParseAddr("2001:db8::1"),
                                                base::MustParseAddr("1.1.1.1")};

  RouteResults results = WindowsRouteToMultiple(ops, destinations);
  EXPECT_EQ(table_reads, 1);
  ASSERT_EQ(results.errors.size(), 3u);
  EXPECT_FALSE(results.errors[0]);
  EXPECT_EQ(results.errors[1].Message(), "no underlay route found");
  EXPECT_FALSE(results.errors[2]);
  EXPECT_EQ(results.decisions[2], Decision("1.1.1.1", "Ethernet", "192.168.1.20", "192.168.1.1"));

  const base::Error unreadable = base::Error::New("access denied");
  ops.read_route_table = [&]() -> base::Result<std::vector<RouteRow>> { return unreadable; };
  results = WindowsRouteToMultiple(ops, destinations);
  ASSERT_EQ(results.errors.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results.decisions[i], RouteDecision{});
    EXPECT_EQ(results.errors[i].Message(), "routing table: access denied");
    EXPECT_TRUE(results.errors[i].Is(unreadable));
  }
  EXPECT_EQ(WindowsRouteTo(ops, destinations[0], {}).error(), unreadable);

  ops.list_interfaces = []() -> base::Result<std::vector<HostInterface>> {
    return base::Error::New("no adapters");
  };
  results = WindowsRouteToMultiple(ops, destinations);
  EXPECT_EQ(results.errors[2].Message(), "interfaces: no adapters");
  EXPECT_TRUE(WindowsRouteToMultiple(ops, {}).errors.empty());
}

}  // namespace
}  // namespace cv::platnet
