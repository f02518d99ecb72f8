#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {
namespace {

Interface Physical(std::string name, std::vector<std::string> prefixes) {
  Interface interface;
  interface.name = std::move(name);
  interface.kind = "physical";
  interface.is_up = interface.is_running = true;
  for (const std::string& prefix : prefixes) {
    interface.addresses.push_back(base::MustParsePrefix(prefix));
  }
  return interface;
}

Gateway Gw(std::string_view address, std::string mac = "") {
  return {base::MustParseAddr(address), std::move(mac)};
}

TEST(ChangeLinesTest, AgainstAnEmptyPrevious) {
  Snapshot current;
  Interface eth = Physical("eth0", {"192.168.1.20/24", "10.0.0.5/8"});
  eth.hardware_addr = "00:11:22:33:44:55";
  eth.gateways = {Gw("192.168.1.1", "aa:bb:cc:dd:ee:ff")};
  Interface lo;
  lo.name = "lo";
  lo.kind = "loopback";
  lo.is_loopback = lo.is_internal = true;
  current.interfaces = {lo, eth};
  current.os_default_route.interface_name = "eth0";
  current.os_default_route.source_address = base::MustParseAddr("192.168.1.20");
  current.os_default_route.gateway = base::MustParseAddr("192.168.1.1");

  EXPECT_EQ(
      current.ChangeLines(Snapshot{}),
      (std::vector<std::string>{
          "Interface added: eth0 kind=phy flags=UR mac=00:11:22:33:44:55 "
          "addresses=[10.0.0.5/8, 192.168.1.20/24] gateways=[192.168.1.1 (aa:bb:cc:dd:ee:ff)]",
          "Interface added: lo kind=lo flags=LI mac=<none> addresses=[] gateways=[]",
          "Default Route updated: <none> src=<none> gw=<none> -> eth0 src=192.168.1.20 "
          "gw=192.168.1.1",
      }));
}

TEST(ChangeLinesTest, InterfaceChanges) {
  struct Case {
    std::string name;
    std::vector<std::string> previous_addresses;
    std::function<void(Interface&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"address swapped",
       {"10.0.0.5/24"},
       [](Interface& i) { i.addresses = {base::MustParsePrefix("10.0.0.7/24")}; },
       {"Interface updated: eth0 addresses +10.0.0.7/24 -10.0.0.5/24"}},
      {"gateway learns its link-layer address",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) { i.gateways = {Gw("10.0.0.1", "00:11:22:33:44:55")}; },
       {"Interface updated: eth0 gateway +10.0.0.1 (00:11:22:33:44:55) -10.0.0.1"}},
      {"loses up and running",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) { i.is_up = i.is_running = false; },
       {"Interface updated: eth0 flags UR -> <none>"}},
      {"kind and mac",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) {
         i.kind = "bridge";
         i.hardware_addr = "02:00:00:00:00:01";
       },
       {"Interface updated: eth0 kind phy -> bri",
        "Interface updated: eth0 mac <none> -> 02:00:00:00:00:01"}},
      {"unknown kind",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) { i.kind = "unknown"; },
       {"Interface updated: eth0 kind phy -> ?"}},
      {"counters, index and address order give nothing",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) {
         i.metrics.rx_bytes = 99;
         i.metrics.tx_bps = 5;
         i.index = 42;
         i.addresses = {base::MustParsePrefix("10.0.0.6/24"), base::MustParsePrefix("10.0.0.5/24")};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot previous;
    previous.interfaces = {Physical("eth0", c.previous_addresses)};
    previous.interfaces[0].gateways = {Gw("10.0.0.1")};
    Snapshot current = previous;
    c.change(current.interfaces[0]);
    EXPECT_EQ(current.ChangeLines(previous), c.want);
  }
}

TEST(ChangeLinesTest, RemovedInterfacesAndDefaultRouteTarget) {
  Snapshot previous;
  previous.interfaces = {Physical("eth0", {}), Physical("wlan0", {})};
  previous.os_default_route.target = base::MustParseAddr("1.1.1.1");
  Snapshot current;
  current.interfaces = {Physical("eth0", {})};
  current.os_default_route.target = base::MustParseAddr("8.8.8.8");  // not compared
  current.updated_at = base::Time::Now();
  EXPECT_EQ(current.ChangeLines(previous), (std::vector<std::string>{"Interface removed: wlan0"}));
}

TEST(TraceTableTest, RowsPerAddressAndGateway) {
  Snapshot snapshot;
  Interface eth = Physical("eth0", {"192.168.1.20/24", "10.0.0.5/8", "fe80::1/64"});
  eth.hardware_addr = "00:11:22:33:44:55";
  eth.gateways = {Gw("192.168.1.1", "aa:bb:cc:dd:ee:ff")};
  snapshot.interfaces = {eth};
  snapshot.os_default_route.interface_name = "eth0";
  snapshot.os_default_route.gateway = base::MustParseAddr("192.168.1.1");

  auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                std::string_view e, std::string_view f) {
    return fmt::format("  {:<10} {:<4} {:<5} {:<17} {:<43} {:<40}", a, b, c, d, e, f);
  };
  EXPECT_EQ(snapshot.TraceTableLines(),
            (std::vector<std::string>{
                row("Interface", "Kind", "Flags", "MAC", "Address", "Gateway"),
                row("eth0", "phy", "UR", "00:11:22:33:44:55", "192.168.1.20/24",
                    "192.168.1.1 (aa:bb:cc:dd:ee:ff)"),
                row("", "", "", "", "10.0.0.5/8", ""),
                row("", "", "", "", "fe80::1/64", ""),
                "Default Route: eth0 src=<none> gw=192.168.1.1",
            }));
  EXPECT_EQ(snapshot.TraceTableLines()[0],
            "  Interface  Kind Flags MAC               Address                                     "
            "Gateway                                 ");
}

TEST(TraceTableTest, EmptySnapshot) {
  Snapshot snapshot;
  const std::vector<std::string> lines = snapshot.TraceTableLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            fmt::format("  {:<10} {:<4} {:<5} {:<17} {:<43} {:<40}", "<none>", "", "", "", "", ""));
  snapshot.os_default_route.target = base::MustParseAddr("1.1.1.1");
  EXPECT_EQ(snapshot.TraceTableLines().back(), "Default Route: <none> src=<none> gw=<none>");
  snapshot.LogTraceTable(nullptr);  // no logger: nothing happens
}

}  // namespace
}  // namespace cv::platnet
