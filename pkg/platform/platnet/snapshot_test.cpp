#include "pkg/platform/platnet/snapshot.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace cv::platnet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Interface Counted(std::string name, std::uint64_t rx, std::uint64_t tx) {
  Interface interface;
  interface.name = std::move(name);
  interface.metrics.rx_bytes = rx;
  interface.metrics.tx_bytes = tx;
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
    previous.interfaces = {c.previous};
    previous.updated_at = c.previous_updated;
    Snapshot current;
    current.interfaces = {c.current};
    const base::Time now =
        (c.previous_updated.IsZero() ? kThen : c.previous_updated).Add(c.elapsed);
    Snapshot rated = current.WithRatesFrom(previous, now);
    EXPECT_EQ(rated.interfaces[0].metrics.rx_bps, c.want_rx_bps);
    EXPECT_EQ(rated.interfaces[0].metrics.tx_bps, c.want_tx_bps);
    EXPECT_EQ(current.interfaces[0].metrics.rx_bps, 0u) << "the receiver is unchanged";
  }
}

TEST(SnapshotRatesTest, LaterInterfaceOfTheSameNameIsThePrevious) {
  Snapshot previous;
  previous.interfaces = {Counted("eth0", 900, 0), Counted("eth0", 0, 0)};
  previous.updated_at = kThen;
  Snapshot current;
  current.interfaces = {Counted("eth0", 1000, 0)};
  EXPECT_EQ(current.WithRatesFrom(previous, kThen.Add(seconds(1))).interfaces[0].metrics.rx_bps,
            8000u);
}

TEST(SnapshotTest, EqualIgnoresOnlyUpdatedAt) {
  Snapshot a;
  a.interfaces = {Counted("eth0", 1, 2), Counted("eth1", 3, 4)};
  a.interfaces[0].addresses = {base::MustParsePrefix("192.168.1.20/24")};
  a.os_default_route.interface_name = "eth0";

  Snapshot later = a;
  later.updated_at = kThen;
  EXPECT_TRUE(a.Equal(later));

  Snapshot counters = a;
  counters.interfaces[1].metrics.tx_bytes = 5;
  EXPECT_FALSE(a.Equal(counters));
  EXPECT_TRUE(a.WithoutMetrics().Equal(counters.WithoutMetrics()));
  EXPECT_EQ(a.WithoutMetrics().interfaces[0].metrics, Metrics{});

  Snapshot reordered = a;
  std::swap(reordered.interfaces[0], reordered.interfaces[1]);
  EXPECT_FALSE(a.Equal(reordered));

  Snapshot incomplete = a;
  incomplete.collection_complete = true;
  EXPECT_FALSE(a.Equal(incomplete));

  Snapshot route = a;
  route.os_default_route.is_os_default = true;
  EXPECT_FALSE(a.Equal(route));
}

TEST(SnapshotTest, CopiesAreIndependent) {
  Snapshot source;
  source.interfaces = {Counted("eth0", 1, 2)};
  source.interfaces[0].addresses = {base::MustParsePrefix("10.0.0.1/8")};
  Snapshot clone = source.Clone();
  Snapshot bare = source.WithoutMetrics();
  clone.interfaces[0].addresses.push_back(base::MustParsePrefix("10.0.0.2/8"));
  bare.interfaces[0].gateways.push_back({base::MustParseAddr("10.0.0.254"), ""});
  EXPECT_EQ(source.interfaces[0].addresses.size(), 1u);
  EXPECT_TRUE(source.interfaces[0].gateways.empty());
  EXPECT_EQ(source.interfaces[0].metrics.rx_bytes, 1u);
}

TEST(RouteDecisionTest, BindingString) {
  RouteDecision decision;
  EXPECT_EQ(decision.BindingString(), " src=invalid IP gw=invalid IP");
  decision.interface_name = "Ethernet";
  decision.source_address = base::MustParseAddr("192.0.2.10");
  EXPECT_EQ(decision.BindingString(), "Ethernet src=192.0.2.10 gw=invalid IP");
}

TEST(SnapshotTest, JsonForm) {
  Snapshot snapshot;
  snapshot.collection_complete = true;
  Interface eth = Counted("eth0", 10, 20);
  eth.index = 2;
  eth.hardware_addr = "00:1a:2b:3c:4d:5e";
  eth.kind = "physical";
  eth.is_up = eth.is_running = true;
  eth.addresses = {base::MustParsePrefix("192.168.1.20/24")};
  eth.gateways = {{base::MustParseAddr("192.168.1.1"), ""}};
  Interface lo;
  lo.name = "lo";
  lo.index = 1;
  lo.kind = "loopback";
  snapshot.interfaces = {eth, lo};
  snapshot.os_default_route.target = base::MustParseAddr("1.1.1.1");
  snapshot.os_default_route.is_os_default = true;
  snapshot.updated_at = base::Time::FromUnix(1700000000, 120000000);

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
