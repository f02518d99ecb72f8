#include "pkg/platform/platnet/generic_provider.h"

#include <gtest/gtest.h>

#include "pkg/platform/platnet/fake_provider_testing.h"

namespace cv::platnet {
namespace {

using testing::Decision;

HostInterface Host(std::int64_t index, std::string name, std::vector<std::string> addresses,
                   HostInterfaceFlags flags = {true, false, true}) {
  HostInterface host;
  host.index = index;
  host.name = std::move(name);
  host.addresses = std::move(addresses);
  host.flags = flags;
  return host;
}

// Host operations over fixed answers; each may be replaced by a test.
HostOps FakeOps(std::vector<HostInterface> interfaces,
                std::vector<std::vector<std::uint8_t>> gateways = {}) {
  HostOps ops;
  ops.list_interfaces = [interfaces] { return base::Result(interfaces); };
  ops.read_counters = [] { return base::Result(std::map<std::string, HostCounters>{}); };
  ops.discover_gateways = [gateways] { return base::Result(gateways); };
  ops.refresh_neighbors = [] {};
  ops.lookup_neighbor = [](const std::string&) { return std::string(); };
  ops.lookup_route = [](std::span<const std::uint8_t>) -> base::Result<HostRoute> {
    return base::Error::New("no route");
  };
  return ops;
}

std::vector<std::uint8_t> Bytes(std::string_view addr) {
  return base::MustParseAddr(addr).AsSlice();
}

TEST(ClassifyInterfaceTest, ByNameAndLoopbackFlag) {
  struct Case {
    std::string name;
    bool loopback_flag;
    std::string want_kind;
    bool want_virtual;
  };
  const Case cases[] = {
      {"Corva0", false, "tunnel", true},
      {"wg0", false, "tunnel", true},
      {"utun3", false, "tunnel", true},
      {"Docker0", false, "bridge", true},
      {"br-guest", false, "bridge", true},
      {"br-lan", false, "physical", false},
      {"vEthernet (Default Switch)", false, "virtual", true},
      {"veth1a2b", false, "virtual", true},
      {"Local Area Connection* 2", false, "virtual", true},
      {"Loopback Pseudo-Interface 1", false, "loopback", false},
      {"lo", false, "loopback", false},
      {"lo0", false, "loopback", false},
      {"eth0", true, "loopback", false},
      {"tun0", true, "loopback", false},
      {"wan0", false, "physical", false},
      {"lan0", false, "physical", false},
      {"Ethernet", false, "physical", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kind, is_virtual] = ClassifyInterface(c.name, {true, c.loopback_flag, true});
    EXPECT_EQ(kind, c.want_kind);
    EXPECT_EQ(is_virtual, c.want_virtual);
  }
}

TEST(InterfaceFactTest, FlagsAddressesAndHardwareAddress) {
  HostInterface host = Host(7, "Corva0", {"100.64.0.1/10", "not a prefix", "fe80::1/64"});
  host.hardware_addr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  Interface fact = InterfaceFact(host, {10, 20}, {}, nullptr);
  EXPECT_EQ(fact.name, "Corva0");
  EXPECT_EQ(fact.index, 7);
  EXPECT_EQ(fact.hardware_addr, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(fact.kind, "tunnel");
  EXPECT_TRUE(fact.is_virtual);
  EXPECT_TRUE(fact.is_internal);
  EXPECT_EQ(fact.addresses, (std::vector<base::Prefix>{base::MustParsePrefix("100.64.0.1/10"),
                                                       base::MustParsePrefix("fe80::1/64")}));
  EXPECT_EQ(fact.metrics, (Metrics{10, 20, 0, 0}));

  host.hardware_addr.clear();
  host.addresses_error = base::Error::New("unreadable");
  Interface bare = InterfaceFact(host, {}, {}, nullptr);
  EXPECT_EQ(bare.hardware_addr, "");
  EXPECT_TRUE(bare.addresses.empty());
}

TEST(InterfaceFactTest, GatewaysInsideThePrefixesOnceWithNeighbourAddress) {
  const HostInterface host = Host(2, "eth0", {"192.168.1.20/24", "10.0.0.5/8"});
  const std::vector<base::Addr> gateways = {
      base::MustParseAddr("192.168.1.1"), base::MustParseAddr("172.16.0.1"),
      base::MustParseAddr("10.0.0.1"), base::MustParseAddr("192.168.1.1")};
  auto neighbour = [](const std::string& address) {
    return address == "192.168.1.1" ? std::string("00:11:22:33:44:55") : std::string();
  };
  Interface fact = InterfaceFact(host, {}, gateways, neighbour);
  EXPECT_EQ(fact.gateways,
            (std::vector<Gateway>{{base::MustParseAddr("192.168.1.1"), "00:11:22:33:44:55"},
                                  {base::MustParseAddr("10.0.0.1"), ""}}));
}

TEST(DiscoverGatewayAddrsTest, ConvertsDeduplicatesAndKeepsOrder) {
  HostOps ops = FakeOps(
      {}, {Bytes("10.0.0.1"), {1, 2, 3}, Bytes("::ffff:10.0.0.1"), Bytes("2001:db8::1"), {}});
  base::Result<std::vector<base::Addr>> gateways = DiscoverGatewayAddrs(ops);
  ASSERT_TRUE(gateways.ok());
  EXPECT_EQ(*gateways, (std::vector<base::Addr>{base::MustParseAddr("10.0.0.1"),
                                                base::MustParseAddr("2001:db8::1")}));
}

TEST(IsUnderlayInterfaceNameTest, RunningPhysicalOnly) {
  Interface up_not_running;
  up_not_running.name = "eth1";
  up_not_running.kind = "physical";
  up_not_running.is_up = true;
  Interface running_not_up;
  running_not_up.name = "eth0";
  running_not_up.kind = "physical";
  running_not_up.is_running = true;
  Interface tunnel = running_not_up;
  tunnel.name = "corva0";
  tunnel.kind = "tunnel";
  Interface internal = running_not_up;
  internal.name = "eth2";
  internal.is_internal = true;
  const std::vector<Interface> interfaces = {running_not_up, up_not_running, tunnel, internal};

  EXPECT_TRUE(IsUnderlayInterfaceName("eth0", interfaces));
  EXPECT_FALSE(IsUnderlayInterfaceName("eth1", interfaces));
  EXPECT_FALSE(IsUnderlayInterfaceName("corva0", interfaces));
  EXPECT_FALSE(IsUnderlayInterfaceName("eth2", interfaces));
  EXPECT_FALSE(IsUnderlayInterfaceName("eth9", interfaces));
  EXPECT_FALSE(IsUnderlayInterfaceName("", interfaces));
}

TEST(GenericProviderTest, SnapshotSortsAndToleratesMissingExtras) {
  HostOps ops =
      FakeOps({Host(3, "wlan0", {"192.168.1.20/24"}), Host(1, "eth0", {})}, {Bytes("192.168.1.1")});
  ops.read_counters = [] {
    return base::Result(std::map<std::string, HostCounters>{{"wlan0", {5, 6}}});
  };
  GenericProvider provider(base::MustParseAddr("1.1.1.1"), nullptr, nullptr,
                           std::make_shared<const HostOps>(ops));
  base::Result<Snapshot> snapshot = provider.Snapshot(base::Background());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
  ASSERT_EQ(snapshot->interfaces.size(), 2u);
  EXPECT_EQ(snapshot->interfaces[0].name, "eth0");
  EXPECT_EQ(snapshot->interfaces[1].metrics, (Metrics{5, 6, 0, 0}));
  EXPECT_EQ(snapshot->interfaces[1].gateways.size(), 1u);
  EXPECT_FALSE(snapshot->collection_complete);
  EXPECT_TRUE(snapshot->updated_at.IsZero());
  EXPECT_EQ(snapshot->os_default_route, RouteDecision{}) << "the route lookup failed";

  // Gateways and counters unreadable: still a snapshot, without them.
  ops.discover_gateways = []() -> base::Result<std::vector<std::vector<std::uint8_t>>> {
    return base::Error::New("no gateways");
  };
  ops.read_counters = []() -> base::Result<std::map<std::string, HostCounters>> {
    return base::Error::New("no counters");
  };
  GenericProvider degraded(base::MustParseAddr("1.1.1.1"), nullptr, nullptr,
                           std::make_shared<const HostOps>(ops));
  snapshot = degraded.Snapshot(base::Background());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE(snapshot->interfaces[1].gateways.empty());
  EXPECT_EQ(snapshot->interfaces[1].metrics, Metrics{});

  ops.list_interfaces = []() -> base::Result<std::vector<HostInterface>> {
    return base::Error::New("interfaces unreadable");
  };
  GenericProvider broken(base::MustParseAddr("1.1.1.1"), nullptr, nullptr,
                         std::make_shared<const HostOps>(ops));
  EXPECT_EQ(broken.Snapshot(base::Background()).error().Message(), "interfaces unreadable");
  EXPECT_EQ(broken.RouteTo(base::Background(), base::MustParseAddr("1.1.1.1")).error().Message(),
            "interfaces unreadable");
}

TEST(GenericProviderTest, FallbackRouteLookup) {
  struct Case {
    std::string name;
    HostRoute route;
    std::string want_error;
  };
  const Case cases[] = {
      {"underlay", {"eth0", Bytes("192.168.1.1"), Bytes("192.168.1.20")}, ""},
      {"no interface", {"", {}, {}}, "no route interface for 8.8.8.8"},
      {"tunnel interface", {"corva0", {}, {}}, "route to 8.8.8.8 uses internal interface corva0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostOps ops =
        FakeOps({Host(1, "eth0", {"192.168.1.20/24"}), Host(2, "corva0", {"100.64.0.1/10"})});
    ops.lookup_route = [route = c.route](std::span<const std::uint8_t> destination) {
      EXPECT_EQ(destination.size(), 4u);
      return base::Result(route);
    };
    GenericProvider provider(base::MustParseAddr("8.8.8.8"), nullptr, nullptr,
                             std::make_shared<const HostOps>(ops));
    base::Result<RouteDecision> decision =
        provider.RouteTo(base::Background(), base::MustParseAddr("8.8.8.8"));
    if (!c.want_error.empty()) {
      EXPECT_EQ(decision.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(decision.ok()) << decision.error().Message();
    EXPECT_EQ(*decision, Decision("8.8.8.8", "eth0", "192.168.1.20", "192.168.1.1"));

    base::Result<Snapshot> snapshot = provider.Snapshot(base::Background());
    ASSERT_TRUE(snapshot.ok());
    EXPECT_TRUE(snapshot->os_default_route.is_os_default);
    EXPECT_EQ(snapshot->os_default_route.interface_name, "eth0");
  }
}

TEST(GenericProviderTest, RequiresATargetAndHasNoNotifications) {
  GenericProvider provider(base::MustParseAddr("1.1.1.1"), nullptr, nullptr,
                           std::make_shared<const HostOps>(FakeOps({})));
  EXPECT_EQ(provider.RouteTo(base::Background(), base::Addr()).error().Message(),
            "route target is required");
  EXPECT_EQ(provider.Watch(base::Background()).error().Message(),
            "native network notifications are not supported");
  RouteResults empty = provider.RouteToMultiple(base::Background(), {});
  EXPECT_TRUE(empty.decisions.empty());
  EXPECT_TRUE(empty.errors.empty());
}

TEST(NoopProviderTest, FailsEverything) {
  std::shared_ptr<Provider> provider = NewNoopProvider();
  const std::string kText = "platform networking is not supported";
  EXPECT_EQ(provider->Snapshot(base::Background()).error().Message(), kText);
  EXPECT_EQ(provider->RouteTo(base::Background(), base::MustParseAddr("1.1.1.1")).error().Message(),
            kText);
  EXPECT_EQ(provider->Watch(base::Background()).error().Message(), kText);
  RouteResults results = provider->RouteToMultiple(
      base::Background(),
      {base::MustParseAddr("1.1.1.1"), base::MustParseAddr("8.8.8.8"), base::MustParseAddr("::1")});
  ASSERT_EQ(results.decisions.size(), 3u);
  ASSERT_EQ(results.errors.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results.decisions[i], RouteDecision{});
    EXPECT_EQ(results.errors[i].Message(), kText);
  }
}

}  // namespace
}  // namespace cv::platnet
