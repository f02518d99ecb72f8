// The host provider's picture of a namespace agrees with what `ip` shows of it.
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "pkg/platform/platnet/provider.h"
#include "pkg/platform/platnet/underlay_lab.h"

namespace cv::platnet {

void PrintTo(const Gateway& gateway, std::ostream* out) {
  *out << gateway.address.String() << " (" << gateway.hardware_addr << ")";
}

namespace {

class HostSnapshotLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<UnderlayLab> built = BuildUnderlayLab("snap");
    ASSERT_TRUE(built.ok()) << built.error().Message();
    lab_ = std::move(built).value();
  }

  base::Json Ip(std::string_view args) {
    base::Result<base::Json> json = lab_.near->IpJson(args);
    EXPECT_TRUE(json.ok()) << json.error().Message();
    return json.ok() ? *json : base::Json::array();
  }

  // Runs fn inside the near namespace.
  void InNear(const std::function<void()>& fn) {
    base::Error entered = lab_.near->Run(fn);
    ASSERT_FALSE(entered) << entered.Message();
  }

  UnderlayLab lab_;
};

bool HasFlag(const base::Json& link, std::string_view flag) {
  for (const auto& f : link["flags"]) {
    if (f == flag) return true;
  }
  return false;
}

std::string Text(const base::Json& json, std::string_view key) {
  return json.contains(key) ? json[std::string(key)].get<std::string>() : "";
}

TEST_F(HostSnapshotLabTest, SnapshotMatchesIpAddrRouteNeighAndCounters) {
  // A known neighbour entry for the wan1 gateway, with the far end's real address.
  base::Json far_link = *lab_.far->IpJson("link show dev wan1p");
  const std::string gateway_mac = far_link[0]["address"];
  ASSERT_TRUE(
      lab_.near->Ip("neigh replace 10.2.0.1 lladdr " + gateway_mac + " dev wan1 nud permanent")
          .ok());

  const base::Json before = Ip("-s link show");
  base::Result<Snapshot> snapshot = base::Error::New("not taken");
  InNear([&] { snapshot = NewWindowsProvider(DefaultConfig())->Snapshot(base::Background()); });
  const base::Json after = Ip("-s link show");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();

  const base::Json addrs = Ip("addr show");
  base::Json defaults = Ip("-4 route show default");
  for (const auto& route : Ip("-6 route show default")) defaults.push_back(route);
  const base::Json neighbours = Ip("neigh show");
  std::map<std::string, std::string> mac_by_neighbour;
  for (const auto& entry : neighbours) {
    if (entry.contains("lladdr")) mac_by_neighbour[entry["dst"]] = entry["lladdr"];
  }

  std::map<std::string, const Interface*> by_name;
  for (const Interface& interface : snapshot->interfaces) by_name[interface.name] = &interface;
  ASSERT_EQ(by_name.size(), addrs.size());
  for (const auto& link : addrs) {
    const std::string name = link["ifname"];
    SCOPED_TRACE(name);
    ASSERT_TRUE(by_name.contains(name));
    const Interface& got = *by_name[name];
    EXPECT_EQ(got.index, link["ifindex"].get<std::int64_t>());
    const std::string mac = Text(link, "address");
    EXPECT_EQ(got.hardware_addr, mac == "00:00:00:00:00:00" ? "" : mac);
    EXPECT_EQ(got.is_up, HasFlag(link, "UP"));
    EXPECT_EQ(got.is_running, HasFlag(link, "LOWER_UP"));
    EXPECT_EQ(got.is_loopback, HasFlag(link, "LOOPBACK"));
    EXPECT_EQ(got.kind, name == "lo" ? kKindLoopback : kKindPhysical);

    std::vector<std::string> want_addresses;
    std::vector<base::Prefix> prefixes;
    for (const auto& info : link["addr_info"]) {
      want_addresses.push_back(
          fmt::format("{}/{}", Text(info, "local"), info["prefixlen"].get<int>()));
      prefixes.push_back(base::MustParsePrefix(want_addresses.back()));
    }
    std::vector<std::string> got_addresses;
    for (const base::Prefix& prefix : got.addresses) got_addresses.push_back(prefix.String());
    EXPECT_EQ(got_addresses, want_addresses);

    std::vector<Gateway> want_gateways;
    for (const auto& route : defaults) {
      if (!route.contains("gateway")) continue;
      const base::Addr gateway = base::MustParseAddr(Text(route, "gateway"));
      for (const base::Prefix& prefix : prefixes) {
        if (prefix.Contains(gateway)) {
          want_gateways.push_back({gateway, mac_by_neighbour[gateway.String()]});
          break;
        }
      }
    }
    EXPECT_EQ(got.gateways, want_gateways);

    auto counter = [&](const base::Json& links, const char* direction) {
      for (const auto& l : links) {
        if (l["ifname"] == name) return l["stats64"][direction]["bytes"].get<std::uint64_t>();
      }
      return std::uint64_t{0};
    };
    EXPECT_GE(got.metrics.rx_bytes, counter(before, "rx"));
    EXPECT_LE(got.metrics.rx_bytes, counter(after, "rx"));
    EXPECT_GE(got.metrics.tx_bytes, counter(before, "tx"));
    EXPECT_LE(got.metrics.tx_bytes, counter(after, "tx"));
  }
  EXPECT_EQ(by_name["wan1"]->gateways,
            (std::vector<Gateway>{{base::MustParseAddr("10.2.0.1"), gateway_mac}}));

  const base::Json route = Ip("route get 1.1.1.1")[0];
  const RouteDecision& os_default = snapshot->os_default_route;
  EXPECT_TRUE(os_default.is_os_default);
  EXPECT_EQ(os_default.target, base::MustParseAddr("1.1.1.1"));
  EXPECT_EQ(os_default.interface_name, Text(route, "dev"));
  EXPECT_EQ(os_default.gateway.String(), Text(route, "gateway"));
  EXPECT_EQ(os_default.source_address.String(), Text(route, "prefsrc"));
}

}  // namespace
}  // namespace cv::platnet
