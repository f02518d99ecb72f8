#include "pkg/runtime/component/connectivity/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logging/config.h"
#include "logging/level.h"
#include "logging/test_capture.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::connectivity {
namespace {

using ::cv::connectivity::ResolvedPeer;
using ::cv::connectivity::ResolvedPolicyRoute;

// A snapshot with one desired ready route, one desired waiting route and one peer.
ResolvedPolicySnapshot Sample(std::uint64_t intent_generation = 1) {
  ResolvedPolicySnapshot s;
  s.manifest_generation = 1;
  s.intent_generation = intent_generation;
  s.peer_facts_generation = 3;
  s.local_node_id = "local";
  ResolvedPeer peer;
  peer.node_id = "peer";
  peer.latency = std::chrono::milliseconds(10);
  s.peers.push_back(peer);
  ResolvedPolicyRoute ready;
  ready.id = "r1";
  ready.policy_validity = std::string(::cv::connectivity::kPolicyValidityValid);
  ready.intent.permanent_route = true;
  ready.operational_state = std::string(::cv::connectivity::kRouteOperationalStateReady);
  ResolvedPolicyRoute waiting = ready;
  waiting.id = "r2";
  waiting.operational_state = "waitingForPeer";
  s.routes = {ready, waiting};
  s.selected_target_ids = {"t1"};
  return s;
}

std::size_t Queued(const base::ChanPtr<runshared::ConnectivityChangedEvent>& q) {
  return q->Size();
}

TEST(ConnectivityServiceTest, SubscribeIdsAndInitialEvent) {
  ConnectivityServiceImpl service{logging::Logger()};
  auto [quiet_id, quiet] = service.Subscribe(false);
  auto [eager_id, eager] = service.Subscribe(true);
  EXPECT_EQ(quiet_id, 0);
  EXPECT_EQ(eager_id, 1);
  EXPECT_EQ(Queued(quiet), 0u);
  EXPECT_EQ(Queued(eager), 1u);

  service.Unsubscribe(42);  // not registered: nothing
  EXPECT_FALSE(quiet->Closed());
  service.Unsubscribe(quiet_id);
  EXPECT_TRUE(quiet->Closed());
  EXPECT_FALSE(eager->Closed());
}

TEST(ConnectivityServiceTest, StoresAndNotifications) {
  ConnectivityServiceImpl service{logging::Logger()};
  auto [id, events] = service.Subscribe(false);
  ASSERT_TRUE(service.UpdateResolvedEffectiveState(Sample(), State{}).changed);
  ASSERT_EQ(Queued(events), 1u);
  events->TryRecv();

  ResolvedPolicySnapshot latency = Sample();
  latency.peers[0].latency = std::chrono::milliseconds(11);
  ResolvedPolicySnapshot throughput = Sample();
  throughput.peers[0].throughput.rx_bps = 5;
  ResolvedPolicySnapshot with_generation = Sample();
  with_generation.generation = 99;  // ignored
  ResolvedPolicySnapshot routes = Sample();
  routes.routes.pop_back();

  struct Case {
    const char* name;
    ResolvedPolicySnapshot snapshot;
    bool changed;
    std::uint64_t generation;
    std::size_t events;
  };
  const Case cases[] = {
      {"same content again", Sample(), false, 1, 0},
      {"same content under another generation", with_generation, false, 1, 0},
      {"one peer's latency", latency, true, 2, 0},
      {"one peer's throughput", throughput, true, 3, 0},
      {"intent generation only", Sample(7), true, 4, 0},
      {"a route less", routes, true, 5, 1},
  };
  ResolvedPolicySnapshot stored = Sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = service.UpdateResolvedEffectiveState(c.snapshot, State{});
    EXPECT_EQ(result.changed, c.changed);
    // Handed back: the replaced snapshot, or the given one when nothing changed.
    EXPECT_TRUE(result.released.EqualContent(c.changed ? stored : c.snapshot));
    if (c.changed) stored = c.snapshot;
    EXPECT_EQ(result.generation, c.generation);
    EXPECT_EQ(service.GetResolvedPolicySnapshot().generation, c.generation);
    EXPECT_EQ(service.ResolvedPolicyGeneration(), c.generation);
    EXPECT_EQ(Queued(events), c.events);
    while (events->TryRecv()) {
    }
  }
  service.Unsubscribe(id);
}

TEST(ConnectivityServiceTest, ClearingAndCopies) {
  ConnectivityServiceImpl service{logging::Logger()};
  auto [id, events] = service.Subscribe(false);
  service.ClearResolvedPolicySnapshot();  // empty already: nothing
  EXPECT_EQ(service.ResolvedPolicyGeneration(), 0u);
  EXPECT_EQ(Queued(events), 0u);

  ASSERT_TRUE(service.UpdateResolvedEffectiveState(Sample(), State{}).changed);
  ResolvedPolicySnapshot mine = service.GetResolvedPolicySnapshot();
  mine.routes.clear();
  mine.peers[0].node_id = "changed";
  EXPECT_EQ(service.GetResolvedPolicySnapshot().routes.size(), 2u);
  EXPECT_EQ(service.GetResolvedPolicySnapshot().peers[0].node_id, "peer");

  while (events->TryRecv()) {
  }
  service.ClearResolvedPolicySnapshot();
  EXPECT_EQ(service.ResolvedPolicyGeneration(), 2u);
  EXPECT_EQ(Queued(events), 1u);
  ResolvedPolicySnapshot expected;
  expected.generation = 2;
  EXPECT_EQ(service.GetResolvedPolicySnapshot(), expected);
  service.ClearResolvedPolicySnapshot();
  EXPECT_EQ(service.ResolvedPolicyGeneration(), 2u);
  EXPECT_FALSE(events->Closed());  // only Unsubscribe closes
}

TEST(ConnectivityServiceTest, AReadSeesTheStoredSnapshot) {
  ConnectivityServiceImpl service{logging::Logger()};
  for (std::uint64_t intent : {1, 2}) {
    SCOPED_TRACE(intent);
    ASSERT_TRUE(service.UpdateResolvedEffectiveState(Sample(intent), State{}).changed);
    std::vector<ResolvedPolicySnapshot> read;
    service.ReadResolvedPolicySnapshot(
        [&read](const ResolvedPolicySnapshot& policy) { read.push_back(policy.Clone()); });
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], service.GetResolvedPolicySnapshot());
    EXPECT_EQ(read[0].intent_generation, intent);
  }
}

TEST(ConnectivityServiceTest, ReportedConnectivity) {
  ConnectivityServiceImpl service{logging::Logger()};
  const msg::ConnectivityReported none = service.ReportedConnectivity();
  ASSERT_TRUE(none.src_targets.has_value());
  ASSERT_TRUE(none.dst_targets.has_value());
  EXPECT_TRUE(none.src_targets->empty());
  EXPECT_TRUE(none.dst_targets->empty());

  State state;
  state.reported_connectivity.src_targets =
      std::vector<msg::ActiveTarget>{{" local ", " peer", "t1 "}};
  service.SetReportedConnectivity(state);
  msg::ConnectivityReported reported = service.ReportedConnectivity();
  ASSERT_EQ(reported.src_targets->size(), 1u);
  EXPECT_EQ((*reported.src_targets)[0], (msg::ActiveTarget{"local", "peer", "t1"}));
  EXPECT_TRUE(reported.dst_targets->empty());

  // Every store takes the state's report, whether the snapshot changed or not.
  service.UpdateResolvedEffectiveState(ResolvedPolicySnapshot{}, State{});
  EXPECT_TRUE(service.ReportedConnectivity().src_targets->empty());
}

TEST(ConnectivityServiceTest, CommandsThroughHandlers) {
  ConnectivityServiceImpl service{logging::Logger()};
  EXPECT_TRUE(
      base::Is(service.SetSelectedTargetIDs({"t1"}), runshared::ErrConnectivityCommandUnavailable));
  EXPECT_TRUE(base::Is(service.SetSelectedTargetIDsForNode("n", {"t1"}),
                       runshared::ErrConnectivityCommandUnavailable));

  std::vector<TargetID> seen;
  std::string seen_serial;
  service.SetSelectedTargetIDsHandler([&](std::vector<TargetID> ids) {
    seen = ids;
    return base::Error::New("whole");
  });
  service.SetSelectedTargetIDsForNodeHandler(
      [&](const std::string& serial, std::vector<TargetID> ids) {
        seen_serial = serial;
        seen = ids;
        // The handler runs without the lock: the loop may store meanwhile.
        service.UpdateResolvedEffectiveState(Sample(), State{});
        return base::Error();
      });
  EXPECT_EQ(service.SetSelectedTargetIDs({"a", "b"}).Message(), "whole");
  EXPECT_EQ(seen, (std::vector<TargetID>{"a", "b"}));
  EXPECT_FALSE(service.SetSelectedTargetIDsForNode(" n ", {}));
  EXPECT_EQ(seen_serial, " n ");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(service.ResolvedPolicyGeneration(), 1u);

  service.SetSelectedTargetIDsHandler({});
  service.SetSelectedTargetIDsForNodeHandler({});
  EXPECT_TRUE(
      base::Is(service.SetSelectedTargetIDs({}), runshared::ErrConnectivityCommandUnavailable));
  EXPECT_TRUE(base::Is(service.SetSelectedTargetIDsForNode("n", {}),
                       runshared::ErrConnectivityCommandUnavailable));
}

TEST(ConnectivityServiceTest, TraceLineOfFiveNotifyingChanges) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevelOverrides({{"Conn", logging::kTraceLevel}})});
  ConnectivityServiceImpl service(logging::NewInstanceLogger("Conn", "Work"));
  auto [id, events] = service.Subscribe(false);
  for (int i = 1; i <= 5; ++i) {
    ResolvedPolicySnapshot s = Sample();
    s.selected_target_ids.assign(static_cast<std::size_t>(i), "t");
    service.UpdateResolvedEffectiveState(s, State{});
  }
  EXPECT_EQ(Queued(events), 4u);
  EXPECT_EQ(service.GetResolvedPolicySnapshot().selected_target_ids.size(), 5u);
  const std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
  ASSERT_EQ(lines.size(), 5u) << capture.Console();
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string want = fmt::format(
        "Published ConnectivityChanged notification: generation={} manifestGeneration=1 "
        "intentGeneration=1 peerFactsGeneration=3 peers=1 targets=0 routes=2 desiredRoutes=2 "
        "operationalRoutes=1 localNetworks=0 selectedTargets={} diagnostics=0 subscribers=1 "
        "enqueued={} coalesced={}",
        i + 1, i + 1, i < 4 ? 1 : 0, i < 4 ? 0 : 1);
    EXPECT_TRUE(lines[i].ends_with(want)) << lines[i] << "\nwant: " << want;
  }
  service.Unsubscribe(id);
}

// Readers, subscribers, commands and the loop's stores at once; run under ThreadSanitizer.
TEST(ConnectivityServiceTest, ManyThreads) {
  ConnectivityServiceImpl service{logging::Logger()};
  std::atomic<int> handled{0};
  service.SetSelectedTargetIDsHandler([&](std::vector<TargetID> ids) {
    handled += static_cast<int>(ids.size());
    return base::Error();
  });
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the loop
    for (int i = 0; i < kRounds; ++i) {
      ResolvedPolicySnapshot s = Sample();
      s.peer_facts_generation = static_cast<std::uint64_t>(i);
      if (i % 3 == 0) s.routes.pop_back();
      service.UpdateResolvedEffectiveState(s, State{});
      service.ReportedConnectivity();
    }
    service.ClearResolvedPolicySnapshot();
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {  // readers
      std::uint64_t last = 0;
      for (int i = 0; i < kRounds; ++i) {
        ResolvedPolicySnapshot s = service.GetResolvedPolicySnapshot();
        EXPECT_GE(s.generation, last);
        last = s.generation;
        s.routes.clear();  // a private copy
      }
    });
    threads.emplace_back([&] {  // subscribers
      for (int i = 0; i < kRounds / 4; ++i) {
        auto [id, events] = service.Subscribe(i % 2 == 0);
        events->TryRecv();
        service.Unsubscribe(id);
        EXPECT_TRUE(events->Closed());
      }
    });
    threads.emplace_back([&] {  // commands
      for (int i = 0; i < kRounds / 4; ++i) EXPECT_FALSE(service.SetSelectedTargetIDs({"t"}));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(handled.load(), kRounds / 2);
  EXPECT_EQ(service.GetResolvedPolicySnapshot().routes.size(), 0u);
}

}  // namespace
}  // namespace cv::component::connectivity
