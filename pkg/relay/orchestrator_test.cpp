#include "pkg/relay/orchestrator.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"

namespace cv::relay {
namespace {

using std::chrono::seconds;

Zone MakeZone(const std::string& id, const std::vector<std::string>& hostnames) {
  Zone zone;
  zone.id = id;
  for (const std::string& hostname : hostnames) {
    Server server;
    server.hostname = hostname;
    server.zone_id = id;
    zone.servers.push_back(server);
  }
  return zone;
}

Region MakeRegion(const std::string& id, Zones zones) {
  Region region;
  region.id = id;
  region.zones = std::move(zones);
  return region;
}

// Returns the region the test names; during a probe it runs the test's hook.
struct FakeSelector : RegionSelector {
  Region SelectHomeRegion(const Regions& regions) override {
    ++calls;
    seen = regions;
    if (during) during();
    return home;
  }
  Region home;
  Regions seen;
  int calls = 0;
  std::function<void()> during;
};

// Everything runs on the test's thread: the loop is not started, the clock is manual and the
// connections never start, so the test plays their reports.
class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() {
    manager = std::make_shared<ConnectionManager>(
        transport::IdentityConfig{
            .serial = "self", .node_certificate = nullptr, .user_agent = "ua"},
        [this](ConnConfig config) {
          ConnDeps deps;
          deps.disable_auto_start = true;
          configs[config.server].push_back(config);
          return NewConnWithDeps(config, deps);
        },
        NewInboundPacketPool(8), logging::NoLogger(), nullptr, nullptr, false);
    OrchestratorConfig config;
    config.serial = "self";
    config.on_selected_servers_changed = [this](const Servers& servers) {
      selections.push_back(Hostnames(servers));
    };
    config.on_selected_path_availability_changed = [this](bool available) {
      availability.push_back(available);
    };
    config.region_selector = selector;
    config.connection_manager = manager;
    config.datapath_mux = mux;
    config.clock = clock;
    config.start = false;
    orchestrator = NewOrchestrator(std::move(config));
    manager->SetCallbacks([this](const std::string& hostname,
                                 bool up) { orchestrator->HandleServerStateChanged(hostname, up); },
                          nullptr);
  }
  ~OrchestratorTest() override {
    orchestrator->Close();
    manager->Close();
  }

  // Selects region home out of a topology that holds only it.
  void Select(const Region& home) {
    selector->home = home;
    ASSERT_FALSE(orchestrator->SetTopology(Topology{{home}}));
    ASSERT_EQ(orchestrator->ServePending(), 1);
  }
  void Report(const std::string& hostname, bool up) {
    configs.at(hostname).back().on_connectivity_changed(up);
  }
  std::vector<std::string> MuxHostnames() const {
    std::vector<std::string> out;
    for (const auto& conn : *mux->SelectedConnsSnapshot()) {
      out.push_back(conn ? conn->Server() : "<null>");
    }
    return out;
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<FakeSelector> selector = std::make_shared<FakeSelector>();
  std::shared_ptr<DatapathMux> mux = NewDatapathMux(logging::NoLogger());
  std::map<std::string, std::vector<ConnConfig>> configs;
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<Orchestrator> orchestrator;
  std::vector<std::vector<std::string>> selections;
  std::vector<bool> availability;
};

TEST_F(OrchestratorTest, SelectsTheFirstServerOfEachZoneWithServers) {
  Select(MakeRegion("r1",
                    {MakeZone("z1", {"a", "b"}), MakeZone("z2", {}), MakeZone("z3", {"c", "d"})}));
  EXPECT_EQ(selections, (std::vector<std::vector<std::string>>{{"a", "c"}}));
  EXPECT_EQ(MuxHostnames(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(manager->OwnerCount("a"), 1);
  EXPECT_FALSE(manager->HasTrack("b"));

  // Another region with the same hostnames keeps the selection: nothing is touched.
  const int made = static_cast<int>(configs.at("a").size());
  Select(MakeRegion("r2", {MakeZone("y1", {"a"}), MakeZone("y2", {"c"})}));
  EXPECT_EQ(selections.size(), 1u);
  EXPECT_EQ(static_cast<int>(configs.at("a").size()), made);

  // Nothing reachable: this node releases its servers.
  selector->home = Region{};
  ASSERT_FALSE(orchestrator->SetTopology(Topology{{MakeRegion("r3", {})}}));
  ASSERT_EQ(orchestrator->ServePending(), 1);
  EXPECT_EQ(selections.back(), std::vector<std::string>{});
  EXPECT_TRUE(MuxHostnames().empty());
  EXPECT_EQ(manager->TrackCount(), 0u);
}

TEST_F(OrchestratorTest, OnlyAChangedTopologyRequestsAProbe) {
  const Region r1 = MakeRegion("r1", {MakeZone("z1", {"a"})});
  const Region r2 = MakeRegion("r2", {MakeZone("z2", {"b"})});
  ASSERT_FALSE(orchestrator->SetTopology(Topology{{r1, r2}}));
  EXPECT_EQ(orchestrator->ServePending(), 1);
  ASSERT_FALSE(orchestrator->SetTopology(Topology{{r1, r2}}));
  EXPECT_EQ(orchestrator->ServePending(), 0);
  ASSERT_FALSE(orchestrator->SetTopology(Topology{{r2, r1}}));
  EXPECT_EQ(orchestrator->ServePending(), 1);
  ASSERT_EQ(selector->seen.size(), 2u);
  EXPECT_EQ(selector->seen[0].id, "r2");
}

TEST_F(OrchestratorTest, RequestsAndTicksDuringAProbeCoalesce) {
  struct Case {
    const char* name;
    int requests;
    bool tick;
    int want_probes;  // the first one included
  };
  const Case cases[] = {
      {"nothing", 0, false, 1},
      {"one request", 1, false, 2},
      {"three requests", 3, false, 2},
      {"a tick", 0, true, 2},
      {"requests and a tick", 2, true, 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool first = true;
    selector->during = [&] {
      if (!std::exchange(first, false)) return;
      for (int i = 0; i < c.requests; ++i) {
        ++round;
        ASSERT_FALSE(
            orchestrator->SetTopology(Topology{{MakeRegion("r" + std::to_string(round), {})}}));
      }
      if (c.tick) clock->Advance(seconds(300) * 2);  // two periods: still one tick waits
    };
    ++round;
    ASSERT_FALSE(
        orchestrator->SetTopology(Topology{{MakeRegion("r" + std::to_string(round), {})}}));
    EXPECT_EQ(orchestrator->ServePending(), c.want_probes);
  }
}

TEST_F(OrchestratorTest, TheProbeIntervalTicksAProbe) {
  clock->Advance(seconds(299));
  EXPECT_EQ(orchestrator->ServePending(), 0);
  clock->Advance(seconds(1));
  EXPECT_EQ(orchestrator->ServePending(), 1);
}

TEST_F(OrchestratorTest, ReprobesFollowTheRetryTableUntilAServerComesUp) {
  Select(MakeRegion("r1", {MakeZone("z1", {"a"})}));
  EXPECT_TRUE(availability.empty());  // connections still opening: no change to report
  auto expect_reprobe_after = [&](seconds delay) {
    clock->Advance(delay - std::chrono::nanoseconds(1));
    EXPECT_EQ(orchestrator->ServePending(), 0);
    clock->Advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(orchestrator->ServePending(), 1);
  };
  for (int s : {2, 2, 5, 5, 10, 10, 30, 30, 60, 60, 60}) {
    SCOPED_TRACE(s);
    expect_reprobe_after(seconds(s));
  }
  EXPECT_EQ(selector->calls, 12);

  Report("a", true);
  EXPECT_EQ(availability, std::vector<bool>{true});
  EXPECT_EQ(clock->PendingTimers(), 0);
  EXPECT_EQ(orchestrator->ServePending(), 1);  // the recovery asks for a probe

  Report("a", false);
  EXPECT_EQ(availability, (std::vector<bool>{true, false}));
  EXPECT_EQ(orchestrator->ServePending(), 1);
  expect_reprobe_after(seconds(2));  // the next outage starts the table again
  expect_reprobe_after(seconds(2));
  expect_reprobe_after(seconds(5));
}

TEST_F(OrchestratorTest, EachAvailabilityChangeIsReportedOnce) {
  Select(MakeRegion("r1", {MakeZone("z1", {"a"}), MakeZone("z2", {"b"})}));
  Report("a", true);
  Report("b", true);
  Report("a", false);
  EXPECT_EQ(availability, std::vector<bool>{true});
  EXPECT_EQ(orchestrator->ServePending(), 1);  // only the change asked for a probe
  Report("b", false);
  EXPECT_EQ(availability, (std::vector<bool>{true, false}));

  // A probe that finds a selected server up reports the change itself.
  EXPECT_EQ(orchestrator->ServePending(), 1);
  manager->SetCallbacks(nullptr, nullptr);
  Report("a", true);
  clock->Advance(seconds(2));
  EXPECT_EQ(orchestrator->ServePending(), 1);
  EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
}

TEST_F(OrchestratorTest, APeerServerComingUpRequestsAProbeOnlyWithoutSelection) {
  ASSERT_FALSE(orchestrator->SetPeerRelayServers("peer", {"p", ""}));
  EXPECT_EQ(manager->OwnerCount("p"), 1);
  Report("p", true);
  EXPECT_EQ(orchestrator->ServePending(), 1);
  EXPECT_TRUE(availability.empty());

  Select(MakeRegion("r1", {MakeZone("z1", {"a"})}));
  Report("p", false);
  Report("p", true);
  EXPECT_EQ(orchestrator->ServePending(), 0);

  ASSERT_FALSE(orchestrator->SetPeerRelayServers("peer", {"a"}));
  EXPECT_FALSE(manager->HasTrack("p"));
  ASSERT_FALSE(orchestrator->SetPeerRelayServers("peer", {}));
  EXPECT_EQ(manager->OwnerCount("a"), 1);  // still this node's
}

TEST_F(OrchestratorTest, CloseIsFinal) {
  Select(MakeRegion("r1", {MakeZone("z1", {"a"})}));
  EXPECT_EQ(clock->PendingTimers(), 1);
  orchestrator->Close();
  EXPECT_EQ(clock->PendingTimers(), 0);
  EXPECT_EQ(orchestrator->SetTopology(Topology{}), ErrRelayClientClosed);
  EXPECT_EQ(orchestrator->SetPeerRelayServers("peer", {"p"}), ErrRelayClientClosed);
  Report("a", true);
  EXPECT_TRUE(availability.empty());
  clock->Advance(seconds(600));
  EXPECT_EQ(orchestrator->ServePending(), 0);
  orchestrator->Close();
}

TEST(OrchestratorLoopTest, TheLoopProbesAtStartAndEndsOnClose) {
  std::promise<void> probed;
  auto selector = std::make_shared<FakeSelector>();
  selector->during = [&] { probed.set_value(); };
  auto manager = std::make_shared<ConnectionManager>(
      transport::IdentityConfig{.serial = "self", .node_certificate = nullptr, .user_agent = "ua"},
      nullptr, NewInboundPacketPool(8), logging::NoLogger(), nullptr, nullptr, false);
  OrchestratorConfig config;
  config.serial = "self";
  config.region_selector = selector;
  config.connection_manager = manager;
  config.datapath_mux = NewDatapathMux(logging::NoLogger());
  config.clock = std::make_shared<base::ManualClock>();
  auto orchestrator = NewOrchestrator(std::move(config));
  probed.get_future().wait();
  orchestrator->Close();
  EXPECT_EQ(selector->calls, 1);
  manager->Close();
}

}  // namespace
}  // namespace cv::relay
