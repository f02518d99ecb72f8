#include "pkg/platform/platrt/route_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platrt/logger.h"
#include "pkg/platform/platrt/route_fakes_testing.h"

namespace cv::platrt {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Prefix kTunnelAddress = base::MustParsePrefix("100.64.0.1/10");

IncludedRoute Included(const char* destination, const char* next_hop = "100.64.0.2") {
  return {base::MustParsePrefix(destination), base::MustParseAddr(next_hop)};
}

class RouteManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init({logging::WithLevel(logging::kTraceLevel)});
    SetLogger(logging::NewInstanceLogger("Routing", "Platform"));
    manager_->SetUnderlayRouter(router_);
  }
  void TearDown() override { SetLogger({}); }

  // The log's messages ("LEVEL message"), without time and logger columns.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : logging::test::LinesWithoutTime(capture_.Console())) {
      const std::size_t level_end = line.find(" | ");
      const std::size_t message = line.rfind(" | ");
      std::string level = line.substr(0, level_end);
      level.erase(level.find_last_not_of(' ') + 1);  // the column is padded
      messages.push_back(level + " " + line.substr(message + 3));
    }
    return messages;
  }

  void Activate() {
    ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
    applier_->TakeCalls();
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<testing::FakeApplier> applier_ = std::make_shared<testing::FakeApplier>();
  std::shared_ptr<testing::FakeUnderlayRouter> router_ =
      std::make_shared<testing::FakeUnderlayRouter>();
  std::shared_ptr<Manager> manager_ = NewManager(applier_);
};

TEST_F(RouteManagerTest, StagesIncludedRoutesUntilATunnelIsActive) {
  ASSERT_FALSE(manager_->SetIncludedRoutes(
      base::Background(), {Included("10.0.0.0/8"), Included("fd00::/8", "fd7a::2")}));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
  EXPECT_THAT(LogMessages(), ElementsAre("DEBUG Staged 2 included route(s): no active tunnel"));

  ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  EXPECT_THAT(applier_->TakeCalls(), ElementsAre("set address tun0 100.64.0.1/10",
                                                 "add included tun0 10.0.0.0/8 via 100.64.0.2",
                                                 "add included tun0 fd00::/8 via fd7a::2"));

  // The same tunnel again changes nothing.
  ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());

  // Only differences reach the host.
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(),
                                           {Included("10.0.0.0/8"), Included("172.16.0.0/12")}));
  EXPECT_THAT(applier_->TakeCalls(), ElementsAre("remove included tun0 fd00::/8 via fd7a::2",
                                                 "add included tun0 172.16.0.0/12 via 100.64.0.2"));
}

TEST_F(RouteManagerTest, NormalisesIncludedRoutesAndRefusesConflicts) {
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(),
                                           {Included("10.1.2.3/24"), Included("10.1.2.0/24"),
                                            Included("10.9.0.0/16", "::ffff:100.64.0.3")}));
  struct Case {
    std::string name;
    std::vector<IncludedRoute> routes;
    std::string want;
  };
  const Case cases[] = {
      {"conflicting next hops",
       {Included("10.1.2.0/24"), Included("10.1.2.9/24", "100.64.0.3")},
       "included route 10.1.2.0/24 has conflicting next hops: 100.64.0.2 and 100.64.0.3"},
      {"invalid destination",
       {{base::Prefix(), base::MustParseAddr("100.64.0.2")}},
       "included route prefix invalid Prefix is invalid"},
      {"invalid next hop",
       {{base::MustParsePrefix("10.0.0.0/8"), base::Addr()}},
       "included route next hop invalid IP is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_->SetIncludedRoutes(base::Background(), c.routes).Message(), c.want);
  }
  // The refused lists left the wanted routes as they were.
  ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  EXPECT_THAT(applier_->TakeCalls(), ElementsAre("set address tun0 100.64.0.1/10",
                                                 "add included tun0 10.1.2.0/24 via 100.64.0.2",
                                                 "add included tun0 10.9.0.0/16 via 100.64.0.3"));
}

TEST_F(RouteManagerTest, WithholdsIncludedRoutesInsideLocalNetworks) {
  Activate();
  ASSERT_FALSE(
      manager_->SetLocalNetworks(base::Background(), {base::MustParsePrefix("192.168.1.0/24")}));
  ASSERT_FALSE(manager_->SetIncludedRoutes(
      base::Background(), {Included("192.168.1.0/24"), Included("192.168.1.128/25"),
                           Included("192.168.0.0/16"), Included("0.0.0.0/0")}));
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("add included tun0 0.0.0.0/0 via 100.64.0.2",
                          "add included tun0 192.168.0.0/16 via 100.64.0.2"));
  // A later reconcile only traces.
  ASSERT_FALSE(
      manager_->SetLocalNetworks(base::Background(), {base::MustParsePrefix("192.168.1.0/24")}));
  EXPECT_THAT(manager_->GetRoutes().included.size(), 2u);

  ASSERT_FALSE(manager_->SetLocalNetworks(base::Background(), {}));
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("add included tun0 192.168.1.0/24 via 100.64.0.2",
                          "add included tun0 192.168.1.128/25 via 100.64.0.2"));
  ASSERT_FALSE(manager_->SetLocalNetworks(base::Background(), {}));

  std::vector<std::string> messages = LogMessages();
  std::erase_if(messages,
                [](const std::string& m) { return m.find("Setting active") != std::string::npos; });
  EXPECT_THAT(
      messages,
      ElementsAre("INFO Suppressing included route 192.168.1.0/24: covered by local network "
                  "192.168.1.0/24",
                  "INFO Suppressing included route 192.168.1.128/25: covered by local "
                  "network 192.168.1.0/24",
                  "TRACE Included route 192.168.1.0/24 remains suppressed: covered by local "
                  "network 192.168.1.0/24",
                  "TRACE Included route 192.168.1.128/25 remains suppressed: covered by "
                  "local network 192.168.1.0/24",
                  "INFO Restoring included route 192.168.1.0/24: no longer covered by a "
                  "local network",
                  "INFO Restoring included route 192.168.1.128/25: no longer covered by a "
                  "local network"));
}

TEST_F(RouteManagerTest, GetRoutesListsWhatIsApplied) {
  nlohmann::ordered_json empty = manager_->GetRoutes();
  EXPECT_EQ(empty.dump(), R"({"included":[],"excluded":[]})");

  router_->routes[base::MustParseAddr("192.168.1.7")] = {{}, "eth0", {}, {}};  // on-link
  Activate();
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {Included("10.0.0.0/8")}));
  ASSERT_FALSE(manager_->SetExcludedRoutes(
      base::Background(),
      {base::MustParsePrefix("203.0.113.7/32"), base::MustParsePrefix("192.168.1.7/32")}));
  nlohmann::ordered_json routes = manager_->GetRoutes();
  EXPECT_EQ(
      routes.dump(),
      R"({"included":[{"destination":"10.0.0.0/8","interfaceName":"tun0","nextHop":"100.64.0.2"}],)"
      R"("excluded":[{"destination":"192.168.1.7/32","interfaceName":"eth0"},)"
      R"({"destination":"203.0.113.7/32","interfaceName":"eth0","gateway":"192.168.1.1",)"
      R"("sourceAddress":"192.168.1.20"}]})");
}

TEST_F(RouteManagerTest, LeasesShareOneRouteThatGoesWithTheLastRelease) {
  const base::Prefix host = base::MustParsePrefix("203.0.113.7/32");
  // Without a tunnel the lease is granted at once and nothing reaches the host.
  auto first = manager_->AcquireExcludedRoute(base::Background(), host);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());

  ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("set address tun0 100.64.0.1/10",
                          "add excluded tun0 203.0.113.7/32 via 192.168.1.1 dev eth0 src "
                          "192.168.1.20"));
  auto second = manager_->AcquireExcludedRoute(base::Background(), host);
  ASSERT_TRUE(second.ok());
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
  EXPECT_THAT(router_->LiveWatches(), ElementsAre("203.0.113.7"));

  ASSERT_FALSE((*first)->Release(base::Background()));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
  ASSERT_FALSE((*first)->Release(base::Background()));  // a second release changes nothing
  EXPECT_EQ(manager_->GetRoutes().excluded.size(), 1u);

  ASSERT_FALSE((*second)->Release(base::Background()));
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("remove excluded tun0 203.0.113.7/32 via 192.168.1.1 dev eth0 src "
                          "192.168.1.20"));
  EXPECT_THAT(router_->LiveWatches(), IsEmpty());
}

TEST_F(RouteManagerTest, ALeaseThatCannotBeResolvedIsRefusedAndLeavesNoTrace) {
  Activate();
  router_->route_error = base::Error::New("no route to host");
  auto lease =
      manager_->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(), "resolve excluded routes via underlay: no route to host");

  router_->route_error = {};
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {}));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
  EXPECT_THAT(manager_->GetRoutes().excluded, IsEmpty());
}

TEST_F(RouteManagerTest, AFailingUnderlayKeepsTheAppliedExcludedRoutes) {
  Activate();
  ASSERT_FALSE(
      manager_->SetExcludedRoutes(base::Background(), {base::MustParsePrefix("203.0.113.7/32")}));
  applier_->TakeCalls();

  // Lenient callers go on with what is applied.
  router_->route_error = base::Error::New("no route to host");
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {Included("10.0.0.0/8")}));
  EXPECT_THAT(applier_->TakeCalls(), ElementsAre("add included tun0 10.0.0.0/8 via 100.64.0.2"));
  EXPECT_EQ(manager_->GetRoutes().excluded.size(), 1u);
  EXPECT_THAT(
      LogMessages(),
      ::testing::Contains("DEBUG Keeping previously applied excluded routes because underlay "
                          "route resolution failed: resolve excluded routes via underlay: no "
                          "route to host"));
  // Strict callers fail.
  EXPECT_EQ(
      manager_->SetExcludedRoutes(base::Background(), {base::MustParsePrefix("198.51.100.0/24")})
          .Message(),
      "resolve excluded routes via underlay: no route to host");

  // A watch that cannot be registered changes no route in that run.
  router_->route_error = {};
  router_->watch_error = base::Error::New("watch refused");
  EXPECT_EQ(manager_->SetIncludedRoutes(base::Background(), {}).Message(), "watch refused");
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());

  EXPECT_EQ(manager_->SetExcludedRoutes(base::Background(), {base::Prefix()}).Message(),
            "excluded route prefix invalid Prefix is invalid");
  EXPECT_EQ(manager_->AcquireExcludedRoute(base::Background(), base::Prefix()).error().Message(),
            "excluded route prefix invalid Prefix is invalid");
}

TEST_F(RouteManagerTest, UnsupportedExcludedRoutesAreNamedByTheirError) {
  applier_->supports_excluded = false;
  auto lease =
      manager_->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
  ASSERT_FALSE(lease.ok());
  EXPECT_TRUE(lease.error().Is(ErrExcludedRoutesNotSupported));
  ASSERT_FALSE(
      manager_->SetExcludedRoutes(base::Background(), {base::MustParsePrefix("203.0.113.0/24")}));
  EXPECT_TRUE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress)
                  .Is(ErrExcludedRoutesNotSupported));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
}

TEST_F(RouteManagerTest, AnUnderlayChangeMovesTheExcludedRoute) {
  const base::Addr relay = base::MustParseAddr("203.0.113.7");
  Activate();
  auto lease =
      manager_->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
  ASSERT_TRUE(lease.ok());
  applier_->TakeCalls();

  router_->routes[relay] = {
      {}, "wlan0", base::MustParseAddr("10.0.0.5"), base::MustParseAddr("10.0.0.1")};
  router_->Change(relay);
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("remove excluded tun0 203.0.113.7/32 via 192.168.1.1 dev eth0 src "
                          "192.168.1.20",
                          "add excluded tun0 203.0.113.7/32 via 10.0.0.1 dev wlan0 src 10.0.0.5"));

  // Once released, a change does nothing (the watch is gone too).
  ASSERT_FALSE((*lease)->Release(base::Background()));
  applier_->TakeCalls();
  router_->routes.erase(relay);
  router_->Change(relay);
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
}

TEST_F(RouteManagerTest, ANewTunnelNameClearsTheOldTunnelFirst) {
  Activate();
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {Included("10.0.0.0/8")}));
  applier_->TakeCalls();
  ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun1", kTunnelAddress));
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("remove included tun0 10.0.0.0/8 via 100.64.0.2",
                          "clear address tun0 100.64.0.1/10", "set address tun1 100.64.0.1/10",
                          "add included tun1 10.0.0.0/8 via 100.64.0.2"));
}

TEST_F(RouteManagerTest, ANewAddressIsSetAndRolledBackWhenItFails) {
  Activate();
  const base::Prefix next = base::MustParsePrefix("100.64.0.9/10");
  applier_->failing = {"set address tun0 100.64.0.9/10"};
  EXPECT_EQ(manager_->SetActiveTunnel(base::Background(), "tun0", next).Message(), "host refused");
  EXPECT_THAT(applier_->TakeCalls(),
              ElementsAre("clear address tun0 100.64.0.1/10", "set address tun0 100.64.0.9/10",
                          "set address tun0 100.64.0.1/10"));

  applier_->failing.insert("set address tun0 100.64.0.1/10");
  EXPECT_EQ(manager_->SetActiveTunnel(base::Background(), "tun0", next).Message(),
            "set tunnel address: host refused (rollback failed: host refused)");
}

TEST_F(RouteManagerTest, AFailedClearLeavesCleanupPendingUntilAClearSucceeds) {
  Activate();
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(),
                                           {Included("10.0.0.0/8"), Included("172.16.0.0/12")}));
  applier_->TakeCalls();
  applier_->failing = {"remove included tun0 10.0.0.0/8 via 100.64.0.2"};
  EXPECT_EQ(manager_->ClearActiveTunnel(base::Background()).Message(), "host refused");
  EXPECT_THAT(manager_->GetRoutes().included,
              ElementsAre(IncludedRouteSnapshot{"10.0.0.0/8", "tun0", "100.64.0.2"}));
  applier_->TakeCalls();

  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {Included("192.0.2.0/24")}));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
  EXPECT_THAT(LogMessages().back(),
              "WARN Deferred 1 included route(s): cleanup is pending for tunnel tun0");

  applier_->failing.clear();
  ASSERT_FALSE(manager_->ClearActiveTunnel(base::Background()));
  EXPECT_THAT(applier_->TakeCalls(), ElementsAre("remove included tun0 10.0.0.0/8 via 100.64.0.2",
                                                 "clear address tun0 100.64.0.1/10"));
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {}));
  EXPECT_THAT(LogMessages().back(), "DEBUG Staged 0 included route(s): no active tunnel");
}

TEST_F(RouteManagerTest, AnEndedContextStopsBeforeTheHostIsTouched) {
  Activate();
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {Included("10.0.0.0/8")}));
  applier_->TakeCalls();
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(manager_->SetIncludedRoutes(ended, {Included("172.16.0.0/12")}).Is(base::Canceled));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());
  // With nothing to change, the ended context does not matter.
  EXPECT_FALSE(manager_->SetIncludedRoutes(ended, {Included("10.0.0.0/8")}));
}

TEST_F(RouteManagerTest, ResetForgetsWantedRoutesAndLeasesButKeepsLocalNetworks) {
  Activate();
  ASSERT_FALSE(
      manager_->SetLocalNetworks(base::Background(), {base::MustParsePrefix("192.168.1.0/24")}));
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(),
                                           {Included("10.0.0.0/8"), Included("192.168.1.0/24")}));
  auto lease =
      manager_->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
  ASSERT_TRUE(lease.ok());
  ASSERT_FALSE(manager_->Reset(base::Background()));
  EXPECT_THAT(router_->LiveWatches(), IsEmpty());
  applier_->TakeCalls();

  ASSERT_FALSE((*lease)->Release(base::Background()));  // finds no count
  ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  EXPECT_THAT(applier_->TakeCalls(), ElementsAre("set address tun0 100.64.0.1/10"));
  ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {Included("192.168.1.0/24")}));
  EXPECT_THAT(applier_->TakeCalls(), IsEmpty());  // still covered by the local network
}

}  // namespace
}  // namespace cv::platrt
