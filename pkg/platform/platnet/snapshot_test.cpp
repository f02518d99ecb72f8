#include "pkg/platform/platnet/snapshot.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace cv::platnet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Interface Counted(std::string name, std::uint64_t rx, std::uint64_t tx) {
  Interface interface;
  interface.Name = std::move(name);
  interface.Metrics.RxBytes = rx;
  interface.Metrics.TxBytes = tx;
  return interface;
}

const base::Time kThen = base::Time::FromUnix(1700000000, 0);

TEST(SnapshotRatesTest, RatesFollowCountersOverElapsedTime) {
  struct Case {
    std::string name;
    Interface previous;
    Interface current;
    base::Time previous_updated;
    base::Duration elapsed;
    std::uint64_t want_rx_bps;
    std::uint64_t want_tx_bps;
  };
  const Case cases[] = {
      {"a megabyte over two seconds", Counted("eth0", 0, 0), Counted("eth0", 1'000'000, 0), kThen,
       seconds(2), 4'000'000, 0},
      {"one byte over three seconds truncates", Counted("eth0", 10, 0), Counted("eth0", 11, 0),
       kThen, seconds(3), 2, 0},
      {"receive counter reset keeps the incoming rate, send still computed",
       Counted("eth0", 5000, 100), Counted("eth0", 10, 300), kThen, seconds(1), 0, 1600},
      {"sub-second elapsed", Counted("eth0", 0, 0), Counted("eth0", 125, 0), kThen,
       milliseconds(500), 2000, 0},
      {"renamed interface has no rates", Counted("eth0", 0, 0), Counted("eth1", 1000, 1000), kThen,
       seconds(1), 0, 0},
      {"previous without UpdatedAt", Counted("eth0", 0, 0), Counted("eth0", 1000, 1000),
       base::Time(), seconds(1), 0, 0},
      {"clock stepped back", Counted("eth0", 0, 0), Counted("eth0", 1000, 1000), kThen, seconds(-1),
       0, 0},
      {"no time passed", Counted("eth0", 0, 0), Counted("eth0", 1000, 1000), kThen, seconds(0), 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot previous;
    previous.Interfaces = {c.previous};
    previous.UpdatedAt = c.previous_updated;
    Snapshot current;
    current.Interfaces = {c.current};
    const base::Time now =
        (c.previous_updated.IsZero() ? kThen : c.previous_updated).Add(c.elapsed);
    Snapshot rated = current.WithRatesFrom(previous, now);
    EXPECT_EQ(rated.Interfaces[0].Metrics.RxBps, c.want_rx_bps);
    EXPECT_EQ(rated.Interfaces[0].Metrics.TxBps, c.want_tx_bps);
    EXPECT_EQ(current.Interfaces[0].Metrics.RxBps, 0u) << "the receiver is unchanged";
  }
}

TEST(SnapshotRatesTest, LaterInterfaceOfTheSameNameIsThePrevious) {
  Snapshot previous;
  previous.Interfaces = {Counted("eth0", 900, 0), Counted("eth0", 0, 0)};
  previous.UpdatedAt = kThen;
  Snapshot current;
  current.Interfaces = {Counted("eth0", 1000, 0)};
  EXPECT_EQ(current.WithRatesFrom(previous, kThen.Add(seconds(1))).Interfaces[0].Metrics.RxBps,
            8000u);
}

TEST(SnapshotTest, EqualIgnoresOnlyUpdatedAt) {
  Snapshot a;
  a.Interfaces = {Counted("eth0", 1, 2), Counted("eth1", 3, 4)};
  a.Interfaces[0].Addresses = {base::MustParsePrefix("192.168.1.20/24")};
  a.OSDefaultRoute.InterfaceName = "eth0";

  Snapshot later = a;
  later.UpdatedAt = kThen;
  EXPECT_TRUE(a.Equal(later));

  Snapshot counters = a;
  counters.Interfaces[1].Metrics.TxBytes = 5;
  EXPECT_FALSE(a.Equal(counters));
  EXPECT_TRUE(a.WithoutMetrics().Equal(counters.WithoutMetrics()));
  EXPECT_EQ(a.WithoutMetrics().Interfaces[0].Metrics, Metrics{});

  Snapshot reordered = a;
  std::swap(reordered.Interfaces[0], reordered.Interfaces[1]);
  EXPECT_FALSE(a.Equal(reordered));

  Snapshot incomplete = a;
  incomplete.CollectionComplete = true;
  EXPECT_FALSE(a.Equal(incomplete));

  Snapshot route = a;
  route.OSDefaultRoute.IsOSDefault = true;
  EXPECT_FALSE(a.Equal(route));
}

TEST(SnapshotTest, CopiesAreIndependent) {
  Snapshot source;
  source.Interfaces = {Counted("eth0", 1, 2)};
  source.Interfaces[0].Addresses = {base::MustParsePrefix("10.0.0.1/8")};
  Snapshot clone = source.Clone();
  Snapshot bare = source.WithoutMetrics();
  clone.Interfaces[0].Addresses.push_back(base::MustParsePrefix("10.0.0.2/8"));
  bare.Interfaces[0].Gateways.push_back({base::MustParseAddr("10.0.0.254"), ""});
  EXPECT_EQ(source.Interfaces[0].Addresses.size(), 1u);
  EXPECT_TRUE(source.Interfaces[0].Gateways.empty());
  EXPECT_EQ(source.Interfaces[0].Metrics.RxBytes, 1u);
}

TEST(RouteDecisionTest, BindingString) {
  RouteDecision decision;
  EXPECT_EQ(decision.BindingString(), " src=invalid IP gw=invalid IP");
  decision.InterfaceName = "Ethernet";
  decision.SourceAddress = base::MustParseAddr("192.0.2.10");
  EXPECT_EQ(decision.BindingString(), "Ethernet src=192.0.2.10 gw=invalid IP");
}

TEST(SnapshotTest, JsonForm) {
  Snapshot snapshot;
  snapshot.CollectionComplete = true;
  Interface eth = Counted("eth0", 10, 20);
  eth.Index = 2;
  eth.HardwareAddr = "00:1a:2b:3c:4d:5e";
  eth.Kind = "physical";
  eth.IsUp = eth.IsRunning = true;
  eth.Addresses = {base::MustParsePrefix("192.168.1.20/24")};
  eth.Gateways = {{base::MustParseAddr("192.168.1.1"), ""}};
  Interface lo;
  lo.Name = "lo";
  lo.Index = 1;
  lo.Kind = "loopback";
  snapshot.Interfaces = {eth, lo};
  snapshot.OSDefaultRoute.Target = base::MustParseAddr("1.1.1.1");
  snapshot.OSDefaultRoute.IsOSDefault = true;
  snapshot.UpdatedAt = base::Time::FromUnix(1700000000, 120000000);

  EXPECT_EQ(base::Json(snapshot).dump(),
            R"({"interfaces":[)"
            R"({"name":"eth0","index":2,"hardwareAddr":"00:1a:2b:3c:4d:5e","kind":"physical",)"
            R"("isUp":true,"isRunning":true,"isLoopback":false,"isInternal":false,)"
            R"("isVirtual":false,"addresses":["192.168.1.20/24"],)"
            R"("gateways":[{"address":"192.168.1.1"}],)"
            R"("metrics":{"rxBytes":10,"txBytes":20,"rxBps":0,"txBps":0}},)"
            R"({"name":"lo","index":1,"kind":"loopback","isUp":false,"isRunning":false,)"
            R"("isLoopback":false,"isInternal":false,"isVirtual":false,)"
            R"("metrics":{"rxBytes":0,"txBytes":0,"rxBps":0,"txBps":0}}],)"
            R"("osDefaultRoute":{"target":"1.1.1.1","sourceAddress":"","gateway":"",)"
            R"("isOSDefault":true},"updatedAt":"2023-11-14T22:13:20.12Z"})");
}

}  // namespace
}  // namespace cv::platnet
