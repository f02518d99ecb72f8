#include "pkg/runtime/component/connectivity/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/runtime/component/connectivity/component_testing.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::connectivity::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using ConnectivityComponentTest = ConnectivityComponentFixture;

TEST_F(ConnectivityComponentTest, SetupPublishesTheFirstSnapshot) {
  // An unregistered node starts from the empty state: its old file goes, the first rebuild
  // writes the new one.
  WriteFile(StateFile(), R"({"selectedTargetIds":["x"]})");
  MakeWithSelections();
  const auto snapshot = Snapshot();
  EXPECT_EQ(snapshot.generation, 1u);
  EXPECT_EQ(snapshot.manifest_generation, 1u);
  EXPECT_EQ(snapshot.intent_generation, 1u);
  EXPECT_EQ(snapshot.local_node_id, "a");
  EXPECT_EQ(snapshot.local_address, base::MustParseAddr("100.64.0.1"));
  EXPECT_EQ(snapshot.targets.size(), 3u);
  EXPECT_TRUE(snapshot.selected_target_ids.empty());
  EXPECT_EQ(ReadFile(StateFile()),
            R"({"selectedTargetIds":null,"requestedConnectivity":{"dstTargets":null},)"
            R"("reportedConnectivity":{"srcTargets":[],"dstTargets":[]}})");

  auto report = std::make_shared<ReportCollection>();
  auto done = std::make_shared<Completion>(1);
  component_->GetReportAsync(report, done);
  done->Wait();
  ASSERT_TRUE(report->document.connectivity.has_value());
  EXPECT_EQ(report->document.connectivity->src_targets, std::vector<msg::ActiveTarget>{});
  EXPECT_EQ(report->document.connectivity->dst_targets, std::vector<msg::ActiveTarget>{});
}

TEST_F(ConnectivityComponentTest, SetupErrorsInOrder) {
  // Without a reader of its own the component needs the Security slot.
  auto bare = NewComponentWithManifestReader(context_, {nullptr, clock_});
  EXPECT_EQ(bare->SetupAsync().Message(),
            "Setting up failed: security manifest service is unavailable");
  bare->CleanupAsync();

  reader_->store.Close();
  auto closed = NewComponentWithManifestReader(context_, {reader_, clock_});
  EXPECT_EQ(closed->SetupAsync().Message(),
            "Setting up failed: manifest subscription closed before initial event");
  closed->CleanupAsync();
  EXPECT_EQ(context_->connectivity.Get(), nullptr);
}

TEST_F(ConnectivityComponentTest, ManifestBurstGivesOneReconcile) {
  MakeWithSelections();
  conn_.Matching("");
  for (int i = 0; i < 10; ++i) {
    if (i > 0) clock_->Advance(100ms);
    reader_->store.Publish(ImportText(kSelectionManifest));
    Settle();
  }
  const std::vector<std::string> scheduled = conn_.Matching("Scheduling connectivity reconcile");
  ASSERT_EQ(scheduled.size(), 10u);
  EXPECT_EQ(scheduled.back(),
            "SILLY | Scheduling connectivity reconcile in 250ms (manifest.updated, "
            "pendingManifestEvents=10)");
  clock_->Advance(249ms);
  Settle();
  EXPECT_THAT(conn_.Matching("Reconciling"), ElementsAre());
  EXPECT_EQ(Snapshot().manifest_generation, 1u);
  clock_->Advance(1ms);
  Settle();
  EXPECT_THAT(conn_.Matching("Reconciling"),
              ElementsAre("TRACE | Reconciling connectivity policy route snapshot from 10 "
                          "manifest event(s)"));
  // A new object, however equal, is a new manifest generation.
  EXPECT_EQ(Snapshot().manifest_generation, 2u);
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

TEST_F(ConnectivityComponentTest, SameManifestObjectKeepsItsGeneration) {
  MakeWithSelections();
  reader_->store.Publish(reader_->store.Snapshot().manifest);  // the same object: no event
  clock_->Advance(1s);
  Settle();
  EXPECT_EQ(Snapshot().manifest_generation, 1u);
  // Reset compiles the same object again: only the intent generation moves.
  auto done = std::make_shared<Completion>(1);
  component_->ResetAsync(done);
  done->Wait();
  EXPECT_EQ(Snapshot().manifest_generation, 1u);
  EXPECT_EQ(Snapshot().intent_generation, 2u);
}

TEST_F(ConnectivityComponentTest, PeerObservations) {
  MakeWithSelections();
  auto [id, events] = service_->Subscribe(false);
  const std::string d_route = [&] {
    for (const auto& route : Snapshot().routes) {
      if (route.dst_node_id == "d") return route.id;
    }
    return std::string();
  }();
  auto state_of = [&](const std::string& route_id) {
    for (const auto& route : Snapshot().routes) {
      if (route.id == route_id) return route.operational_state;
    }
    return std::string("missing");
  };
  EXPECT_EQ(state_of(d_route), "waitingForPeer");
  PeersUp({{"d", "100.64.0.4"}});
  Settle();
  EXPECT_EQ(state_of(d_route), "ready");
  EXPECT_GE(events->Size(), 1u);
  while (events->TryRecv()) {
  }

  // Latency alone: a new generation, nobody woken.
  const std::uint64_t before = Snapshot().generation;
  runshared::PeerLinkObservation link;
  link.node_id = "d";
  link.link_state = "up";
  link.latency = 12ms;
  Peers().UpdatePeerLinkObservation(link);
  Settle();
  EXPECT_EQ(Snapshot().generation, before + 1);

  EXPECT_EQ(Snapshot().peer_facts_generation,
            context_->peer_observations->GetPeerObservationSnapshot().generation);
  EXPECT_EQ(events->Size(), 0u);
  service_->Unsubscribe(id);
}

TEST_F(ConnectivityComponentTest, FallbackReevaluationTimer) {
  MakeWithSelections();
  ASSERT_FALSE(service_->SetSelectedTargetIDs({IDOf("office")}));
  PeersUp({{"b", "100.64.0.2"}, {"c", "100.64.0.3"}});
  Settle();
  auto latency = [&](const std::string& id, base::Duration d) {
    runshared::PeerLinkObservation link;
    link.node_id = id;
    link.link_state = "up";
    link.latency = d;
    Peers().UpdatePeerLinkObservation(link);
    Settle();
  };
  latency("b", 50ms);
  conn_.Matching("");
  const base::Time challenged = clock_->Now();
  latency("c", 44ms);
  // The challenger must hold out for 30s: one timer, for then.
  EXPECT_EQ(clock_->PendingTimers(), 1);
  EXPECT_TRUE(clock_->HasTimerAt(challenged.Add(30s)));
  clock_->Advance(30s - 1ms);
  Settle();
  EXPECT_THAT(conn_.Matching("Switched"), ElementsAre());
  clock_->Advance(1ms);
  Settle();
  EXPECT_THAT(conn_.Matching("Switched"),
              ElementsAre("DEBUG | Switched fallback route peer from \"b\" (50ms) to \"c\" (44ms): "
                          "lower latency sustained for 30s"));
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

TEST_F(ConnectivityComponentTest, UpdateOfTheControllersRequests) {
  MakeWithSelections();
  auto update = [&](std::optional<msg::ConnectivityRequested> section) {
    auto request = std::make_shared<msg::Request>();
    request->connectivity = std::move(section);
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(request, done);
    done->Wait();
    return Snapshot().intent_generation;
  };
  const msg::ActiveTarget padded{" b ", " a", "t "};
  struct Case {
    const char* name;
    std::optional<msg::ConnectivityRequested> section;
    std::uint64_t intent_generation;
  };
  const Case cases[] = {
      {"no section", std::nullopt, 1},
      {"absent list again", msg::ConnectivityRequested{}, 1},
      {"an empty list after an absent one", msg::ConnectivityRequested{{{}}}, 2},
      {"one request", msg::ConnectivityRequested{{{padded}}}, 3},
      {"the same after trimming", msg::ConnectivityRequested{{{{"b", "a", "t"}}}}, 3},
      {"no section keeps it", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update(c.section), c.intent_generation);
  }
  EXPECT_NE(ReadFile(StateFile()).find(R"("srcNodeId":"b")"), std::string::npos)
      << ReadFile(StateFile());
}

TEST_F(ConnectivityComponentTest, CleanupWithdrawsTheService) {
  MakeWithSelections();
  auto [id, events] = service_->Subscribe(false);
  component_->CleanupAsync();
  EXPECT_EQ(context_->connectivity.Get(), nullptr);
  EXPECT_EQ(events->Size(), 1u);
  EXPECT_TRUE(Snapshot().routes.empty());
  EXPECT_EQ(Snapshot().generation, 2u);
  EXPECT_TRUE(
      base::Is(service_->SetSelectedTargetIDs({}), runshared::ErrConnectivityCommandUnavailable));
  EXPECT_TRUE(base::Is(service_->SetSelectedTargetIDsForNode("b", {}),
                       runshared::ErrConnectivityCommandUnavailable));
  component_ = nullptr;
}

}  // namespace
}  // namespace cv::component::connectivity::testing
