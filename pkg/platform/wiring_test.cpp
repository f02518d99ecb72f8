#include "pkg/platform/wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/platform/platrt/route_fakes_testing.h"

namespace cv::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

platnet::RouteDecision Decision(const char* target, const char* interface, const char* source,
                                const char* gateway) {
  return {base::MustParseAddr(target), interface, base::MustParseAddr(source),
          base::MustParseAddr(gateway), true};
}

// A network manager that answers from a table, records watches and lets the test publish
// snapshots.
class FakeNetwork : public platnet::Manager {
 public:
  std::map<base::Addr, base::Result<platnet::RouteDecision>> routes;
  int watch_multiple_calls = 0;
  std::vector<platnet::RouteChangeCallback> callbacks;
  base::ChanPtr<platnet::Snapshot> snapshots = base::MakeChan<platnet::Snapshot>(4);
  int subscriptions = 0;

  std::shared_ptr<platnet::Dialer> Dialer() override { return nullptr; }
  base::Result<platnet::RouteDecision> RouteTo(const base::Context&,
                                               const platnet::RouteTarget& target) override {
    return Lookup(std::get<base::Addr>(target));
  }
  platnet::RouteResults RouteToMultiple(const base::Context&,
                                        const std::vector<base::Addr>& addresses) override {
    platnet::RouteResults results;
    for (const base::Addr& address : addresses) {
      base::Result<platnet::RouteDecision> decision = Lookup(address);
      results.decisions.push_back(decision.ok() ? *decision : platnet::RouteDecision{});
      results.errors.push_back(decision.ok() ? base::Error() : decision.error());
    }
    return results;
  }
  platnet::Snapshot Snapshot() override { return {}; }
  base::Error Start(const base::Context&) override { return {}; }
  void Stop() override {}
  std::pair<base::ChanPtr<platnet::Snapshot>, platnet::StopFunc> Subscribe(const base::Context&,
                                                                           int capacity) override {
    EXPECT_EQ(capacity, 4);
    ++subscriptions;
    return {snapshots, [this] { snapshots->Close(); }};
  }
  base::Result<platnet::StopFunc> WatchRoute(const base::Context&, const platnet::RouteTarget&,
                                             platnet::RouteChangeCallback callback) override {
    callbacks.push_back(std::move(callback));
    return platnet::StopFunc([] {});
  }
  base::Result<std::vector<platnet::StopFunc>> WatchRouteMultiple(
      const base::Context&, const std::vector<base::Addr>& targets,
      std::vector<platnet::RouteChangeCallback> new_callbacks) override {
    ++watch_multiple_calls;
    EXPECT_EQ(targets.size(), new_callbacks.size());
    for (auto& callback : new_callbacks) callbacks.push_back(std::move(callback));
    return std::vector<platnet::StopFunc>(targets.size(), [] {});
  }

 private:
  base::Result<platnet::RouteDecision> Lookup(const base::Addr& address) const {
    auto it = routes.find(address);
    if (it == routes.end()) return base::Errorf("no route to {}", address);
    return it->second;
  }
};

TEST(CreateManagers, TheRouteManagerTakesTheDialersLeasesUnlessAnotherIsNamed) {
  platnet::Config seen;
  HostConstructors host{
      [] { return std::make_shared<platrt::testing::FakeApplier>(); },
      [&](const platnet::Config& config) {
        seen = config;
        return std::make_shared<FakeNetwork>();
      },
      [] { return std::make_shared<plattun::NativeManager>(nullptr); },
      [] { return platmasq::NewNoopManager(); },
      [] { return std::shared_ptr<platdns::Manager>(); },
  };
  Managers managers = CreateManagers(platnet::DefaultConfig(), host);
  ASSERT_TRUE(managers.route);
  EXPECT_TRUE(managers.tunnel);
  EXPECT_TRUE(managers.masquerading);
  EXPECT_EQ(seen.excluded_routes.get(),
            static_cast<platnet::ExcludedRouteManager*>(managers.route.get()));

  platnet::Config named = platnet::DefaultConfig();
  named.excluded_routes = platrt::NewManager(std::make_shared<platrt::testing::FakeApplier>());
  managers = CreateManagers(named, host);
  EXPECT_EQ(seen.excluded_routes, named.excluded_routes);
  EXPECT_TRUE(managers.route);
}

TEST(LocalNetworksFromSnapshot, TakesTheNetworksOfTheHostsOwnInterfaces) {
  auto lan = [](std::string name) {
    platnet::Interface interface;
    interface.name = std::move(name);
    interface.kind = std::string(platnet::kKindPhysical);
    interface.is_up = true;
    interface.is_running = true;
    interface.addresses = {base::MustParsePrefix("192.168.1.20/24"),
                           base::MustParsePrefix("fe80::1c2d/64")};
    return interface;
  };
  struct Case {
    std::string name;
    std::function<void(platnet::Interface&)> change;
  };
  const Case excluded[] = {
      {"loopback", [](platnet::Interface& i) { i.is_loopback = true; }},
      {"internal", [](platnet::Interface& i) { i.is_internal = true; }},
      {"tunnel", [](platnet::Interface& i) { i.kind = std::string(platnet::kKindTunnel); }},
      {"down", [](platnet::Interface& i) { i.is_up = false; }},
      {"not running", [](platnet::Interface& i) { i.is_running = false; }},
  };
  for (const Case& c : excluded) {
    SCOPED_TRACE(c.name);
    platnet::Snapshot snapshot;
    snapshot.interfaces.push_back(lan("eth0"));
    c.change(snapshot.interfaces[0]);
    EXPECT_THAT(LocalNetworksFromSnapshot(snapshot), IsEmpty());
  }

  platnet::Snapshot snapshot;
  snapshot.interfaces = {lan("eth0"), lan("eth1")};
  snapshot.interfaces[1].addresses.push_back(base::Prefix());
  EXPECT_THAT(
      LocalNetworksFromSnapshot(snapshot),
      ElementsAre(base::MustParsePrefix("192.168.1.0/24"), base::MustParsePrefix("fe80::/64"),
                  base::MustParsePrefix("192.168.1.0/24"), base::MustParsePrefix("fe80::/64")));
  EXPECT_THAT(LocalNetworksFromSnapshot({}), IsEmpty());
}

TEST(RoutingUnderlayRouter, ConvertsTheNetworkManagersAnswers) {
  auto network = std::make_shared<FakeNetwork>();
  const base::Addr relay = base::MustParseAddr("203.0.113.7");
  const base::Addr controller = base::MustParseAddr("198.51.100.9");
  network->routes.emplace(relay, Decision("203.0.113.7", "eth0", "192.168.1.20", "192.168.1.1"));
  network->routes.emplace(controller, Decision("198.51.100.9", "wlan0", "10.0.0.5", "10.0.0.1"));
  std::shared_ptr<platrt::UnderlayRouter> router = NewRoutingUnderlayRouter(network);

  const platrt::UnderlayRoute via_eth0{relay, "eth0", base::MustParseAddr("192.168.1.20"),
                                       base::MustParseAddr("192.168.1.1")};
  EXPECT_EQ(router->RouteTo(base::Background(), relay).value(), via_eth0);
  EXPECT_EQ(router->RouteTo(base::Background(), base::MustParseAddr("192.0.2.1")).error().Message(),
            "no route to 192.0.2.1");

  auto both = router->RouteToMultiple(base::Background(), {relay, controller});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], via_eth0);
  auto failing = router->RouteToMultiple(base::Background(),
                                         {relay, base::MustParseAddr("192.0.2.1"), controller});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Message(), "no route to 192.0.2.1");

  EXPECT_THAT(router->WatchRouteMultiple(base::Background(), {}).value(), IsEmpty());
  EXPECT_EQ(network->watch_multiple_calls, 0);

  std::vector<platrt::UnderlayRouteChange> changes;
  auto stops = router->WatchRouteMultiple(
      base::Background(),
      {{relay, [&](const platrt::UnderlayRouteChange& change) { changes.push_back(change); }}});
  ASSERT_TRUE(stops.ok());
  EXPECT_EQ(stops->size(), 1u);
  ASSERT_EQ(network->callbacks.size(), 1u);
  network->callbacks[0](platnet::RouteChange{
      "relay.example:443", Decision("203.0.113.7", "eth0", "192.168.1.20", "192.168.1.1"),
      Decision("203.0.113.7", "wlan0", "10.0.0.5", "10.0.0.1")});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, relay);
  EXPECT_EQ(changes[0].previous, via_eth0);
  EXPECT_EQ(changes[0].current.interface_name, "wlan0");
}

TEST(RoutingWiring, FeedsLocalNetworksToTheRouteManagerUntilRewired) {
  auto network = std::make_shared<FakeNetwork>();
  network->routes.emplace(base::MustParseAddr("203.0.113.7"),
                          Decision("203.0.113.7", "eth0", "192.168.1.20", "192.168.1.1"));
  auto applier = std::make_shared<platrt::testing::FakeApplier>();
  std::shared_ptr<platrt::Manager> route = platrt::NewManager(applier);
  ASSERT_FALSE(
      route->SetActiveTunnel(base::Background(), "tun0", base::MustParsePrefix("100.64.0.1/10")));
  ASSERT_FALSE(route->SetIncludedRoutes(
      base::Background(),
      {{base::MustParsePrefix("192.168.1.0/24"), base::MustParseAddr("100.64.0.2")}}));
  applier->TakeCalls();

  RoutingWiring wiring;
  wiring.Wire(route, network);
  // The underlay router is in place: a lease resolves through the network manager.
  auto lease =
      route->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
  ASSERT_TRUE(lease.ok()) << lease.error().Message();

  platnet::Interface lan;
  lan.name = "lan0";
  lan.kind = std::string(platnet::kKindPhysical);
  lan.is_up = lan.is_running = true;
  lan.addresses = {base::MustParsePrefix("192.168.1.20/24")};
  platnet::Snapshot snapshot;
  snapshot.interfaces = {lan};
  ASSERT_TRUE(network->snapshots->TrySend(snapshot));
  // The feed's reconcile withdraws the covered route.
  for (int i = 0; i < 500 && !route->GetRoutes().included.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_THAT(route->GetRoutes().included, IsEmpty());

  wiring.Wire(nullptr, nullptr);  // ends the feed and its subscription
  EXPECT_TRUE(network->snapshots->Closed());
  EXPECT_EQ(network->subscriptions, 1);
}

}  // namespace
}  // namespace cv::platform
