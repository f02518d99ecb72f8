#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {
namespace {

Interface Physical(std::string name, std::vector<std::string> prefixes) {
  Interface interface;
  interface.Name = std::move(name);
  interface.Kind = "physical";
  interface.IsUp = interface.IsRunning = true;
  for (const std::string& prefix : prefixes) {
    interface.Addresses.push_back(base::MustParsePrefix(prefix));
  }
  return interface;
}

Gateway Gw(std::string_view address, std::string mac = "") {
  return {base::MustParseAddr(address), std::move(mac)};
}

TEST(ChangeLinesTest, AgainstAnEmptyPrevious) {
  Snapshot current;
  Interface eth = Physical("eth0", {"192.168.1.20/24", "10.0.0.5/8"});
  eth.HardwareAddr = "00:11:22:33:44:55";
  eth.Gateways = {Gw("192.168.1.1", "aa:bb:cc:dd:ee:ff")};
  Interface lo;
  lo.Name = "lo";
  lo.Kind = "loopback";
  lo.IsLoopback = lo.IsInternal = true;
  current.Interfaces = {lo, eth};
  current.OSDefaultRoute.InterfaceName = "eth0";
  current.OSDefaultRoute.SourceAddress = base::MustParseAddr("192.168.1.20");
  current.OSDefaultRoute.Gateway = base::MustParseAddr("192.168.1.1");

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
       [](Interface& i) { i.Addresses = {base::MustParsePrefix("10.0.0.7/24")}; },
       {"Interface updated: eth0 addresses +10.0.0.7/24 -10.0.0.5/24"}},
      {"gateway learns its link-layer address",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) { i.Gateways = {Gw("10.0.0.1", "00:11:22:33:44:55")}; },
       {"Interface updated: eth0 gateway +10.0.0.1 (00:11:22:33:44:55) -10.0.0.1"}},
      {"loses up and running",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) { i.IsUp = i.IsRunning = false; },
       {"Interface updated: eth0 flags UR -> <none>"}},
      {"kind and mac",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) {
         i.Kind = "bridge";
         i.HardwareAddr = "02:00:00:00:00:01";
       },
       {"Interface updated: eth0 kind phy -> bri",
        "Interface updated: eth0 mac <none> -> 02:00:00:00:00:01"}},
      {"unknown kind",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) { i.Kind = "unknown"; },
       {"Interface updated: eth0 kind phy -> ?"}},
      {"counters, index and address order give nothing",
       {"10.0.0.5/24", "10.0.0.6/24"},
       [](Interface& i) {
         i.Metrics.RxBytes = 99;
         i.Metrics.TxBps = 5;
         i.Index = 42;
         i.Addresses = {base::MustParsePrefix("10.0.0.6/24"), base::MustParsePrefix("10.0.0.5/24")};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot previous;
    previous.Interfaces = {Physical("eth0", c.previous_addresses)};
    previous.Interfaces[0].Gateways = {Gw("10.0.0.1")};
    Snapshot current = previous;
    c.change(current.Interfaces[0]);
    EXPECT_EQ(current.ChangeLines(previous), c.want);
  }
}

TEST(ChangeLinesTest, RemovedInterfacesAndDefaultRouteTarget) {
  Snapshot previous;
  previous.Interfaces = {Physical("eth0", {}), Physical("wlan0", {})};
  previous.OSDefaultRoute.Target = base::MustParseAddr("1.1.1.1");
  Snapshot current;
  current.Interfaces = {Physical("eth0", {})};
  current.OSDefaultRoute.Target = base::MustParseAddr("8.8.8.8");  // not compared
  current.UpdatedAt = base::Time::Now();
  EXPECT_EQ(current.ChangeLines(previous), (std::vector<std::string>{"Interface removed: wlan0"}));
}

TEST(TraceTableTest, RowsPerAddressAndGateway) {
  Snapshot snapshot;
  Interface eth = Physical("eth0", {"192.168.1.20/24", "10.0.0.5/8", "fe80::1/64"});
  eth.HardwareAddr = "00:11:22:33:44:55";
  eth.Gateways = {Gw("192.168.1.1", "aa:bb:cc:dd:ee:ff")};
  snapshot.Interfaces = {eth};
  snapshot.OSDefaultRoute.InterfaceName = "eth0";
  snapshot.OSDefaultRoute.Gateway = base::MustParseAddr("192.168.1.1");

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
  snapshot.OSDefaultRoute.Target = base::MustParseAddr("1.1.1.1");
  EXPECT_EQ(snapshot.TraceTableLines().back(), "Default Route: <none> src=<none> gw=<none>");
  snapshot.LogTraceTable(nullptr);  // no logger: nothing happens
}

}  // namespace
}  // namespace cv::platnet
