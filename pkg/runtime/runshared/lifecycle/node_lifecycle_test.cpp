// The node lifecycle service over fakes of the catalog and connectivity services, with manual
// timers and refresh tasks run on the test's thread.
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/test_capture.h"
#include "pkg/filestore/files.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_testing.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {
namespace {

using namespace std::chrono_literals;
namespace cn = connectivity;
using testing::Entry;
using testing::RequiredPeer;

class NodeLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "state");
    paths_ = testing::PathsIn(dir_.path());
    paths_.write_file = [this](const std::string& path, std::string_view data) {
      ++writes_;
      return filestore::WriteFileAtomically(path, data);
    };
  }

  std::shared_ptr<NodeLifecycleProjection> New(bool with_paths = true) {
    return NewNodeLifecycleProjection(catalog_, connectivity_,
                                      with_paths ? std::optional(paths_) : std::nullopt,
                                      testing::ManualOptions(timers_, tasks_));
  }

  static cn::ResolvedPolicySnapshot Policy(std::vector<cn::ResolvedPeer> peers) {
    cn::ResolvedPolicySnapshot p;
    p.local_node_id = "me";
    p.peers = std::move(peers);
    return p;
  }

  static std::vector<std::string> Serials(const Nodes& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) out.push_back(n.serial);
    return out;
  }

  testing::TempDir dir_;
  filestore::RuntimePaths paths_;
  std::atomic<int> writes_{0};
  testing::ManualTimerSource timers_;
  testing::TaskQueue tasks_;
  std::shared_ptr<testing::FakeNodeCatalog> catalog_ = std::make_shared<testing::FakeNodeCatalog>();
  std::shared_ptr<testing::FakeConnectivity> connectivity_ =
      std::make_shared<testing::FakeConnectivity>();
};

TEST_F(NodeLifecycleTest, GenerationsAndNotifications) {
  auto service = New();
  EXPECT_EQ(service->Snapshot().generation, 1u);
  EXPECT_TRUE(service->Snapshot().nodes.empty());
  auto [initial_id, initial] = service->Subscribe(true);
  EXPECT_EQ(initial->Size(), 1u);
  auto [id, events] = service->Subscribe(false);
  service->Refresh();
  service->Refresh();
  EXPECT_EQ(service->Snapshot().generation, 1u);
  EXPECT_EQ(events->Size(), 0u);

  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One"), Entry("n2", "Two")});
  cn::ResolvedPeer one = RequiredPeer("n1", "up");
  cn::ResolvedPeer two = RequiredPeer("n2", "up");
  two.requirement = {};
  connectivity_->Set(Policy({one, two}));
  service->Refresh();
  EXPECT_EQ(Serials(service->Snapshot().nodes), (std::vector<std::string>{"me", "n1", "n2"}));
  const std::uint64_t generation = service->Snapshot().generation;
  ASSERT_TRUE(events->TryRecv());
  ASSERT_TRUE(events->TryRecv() == std::nullopt);

  // Latency alone: a new generation that nobody is woken for; reads see it without a Refresh.
  one.latency = 25ms;
  connectivity_->Set(Policy({one, two}));
  const NodeLifecycleSnapshot latency = service->Snapshot();
  EXPECT_EQ(latency.generation, generation + 1);
  EXPECT_EQ(service->Get("n1").first.latency, 25);
  EXPECT_EQ(events->Size(), 0u);

  // A new required peer with an unchanged record notifies.
  two.requirement.remote_request = true;
  connectivity_->Set(Policy({one, two}));
  const NodeLifecycleSnapshot required = service->Snapshot();
  EXPECT_EQ(required.required_peer_ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(required.nodes, latency.nodes);
  EXPECT_EQ(events->Size(), 1u);

  // A subscriber that does not read holds one event however many commits happen.
  for (int i = 0; i < 3; ++i) {
    catalog_->SetNodes(
        {Entry("me", "Me", true), Entry("n1", "One " + std::to_string(i)), Entry("n2", "Two")});
    service->Refresh();
  }
  EXPECT_EQ(events->Size(), 1u);
  service->Unsubscribe(id);
  EXPECT_TRUE(events->Closed());
  service->Close();
}

TEST_F(NodeLifecycleTest, ASharedReadIsThePublishedListItself) {
  auto service = New();
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One")});
  cn::ResolvedPeer one = RequiredPeer("n1", "up");
  connectivity_->Set(Policy({one}));
  const std::shared_ptr<const NodeLifecycleSnapshot> first = service->SharedSnapshot();
  EXPECT_EQ(*first, service->Snapshot());
  EXPECT_EQ(service->SharedSnapshot(), first);  // nothing moved: no copy, no new list

  // A moved input is read as Snapshot reads it; the list already handed out stays as it was.
  one.latency = 25ms;
  connectivity_->Set(Policy({one}));
  const std::shared_ptr<const NodeLifecycleSnapshot> second = service->SharedSnapshot();
  EXPECT_EQ(second->generation, first->generation + 1);
  EXPECT_EQ(*second, service->Snapshot());
  ASSERT_EQ(Serials(first->nodes), (std::vector<std::string>{"me", "n1"}));
  EXPECT_EQ(first->nodes[1].latency, 0);
  EXPECT_EQ(second->nodes[1].latency, 25);
  service->Close();
}

TEST_F(NodeLifecycleTest, TargetWordsAndInboundPeers) {
  catalog_->SetNodes({Entry("me", "Me", true), Entry("gw", "Gateway"), Entry("sb", "Standby"),
                      Entry("req", "Required"), Entry("in", "Inbound"), Entry("idle", "Idle")});
  cn::ResolvedPolicySnapshot p;
  p.local_node_id = "me";
  cn::ResolvedPeer in = RequiredPeer("in", "up");
  in.requirement = {};
  p.peers = {RequiredPeer("req"), in};
  auto target = [](const char* id) {
    cn::Target t;
    t.id = id;
    t.label = id;
    t.dst = {"net", std::string("net-") + id};
    t.availability = "available";
    t.activation = "inactive";
    return t;
  };
  auto route = [](const char* id, const char* target_id, const char* hop) {
    cn::ResolvedPolicyRoute r;
    r.id = id;
    r.target_id = target_id;
    r.src_node_id = "me";
    r.dst_node_id = hop;
    r.next_hop_peer_id = hop;
    r.connectivity_class = "selectable";
    r.availability = "available";
    r.policy_validity = "valid";
    return r;
  };
  cn::ResolvedPolicyRoute winner = route("W", "", "gw");  // listed under no target
  winner.active = true;
  cn::ResolvedPolicyRoute suppressed = route("R3", "T3", "sb");
  suppressed.suppression_cause = "preferredPeer";
  suppressed.suppressed_by_route_ids = {"W"};
  cn::ResolvedPolicyRoute inbound;
  inbound.id = "IN";
  inbound.src_node_id = "in";
  inbound.dst_node_id = "me";
  inbound.next_hop_peer_id = "in";
  inbound.policy_validity = "valid";
  inbound.intent.remote_request = true;
  p.targets = {target("T1"), target("T2"), target("T3")};
  p.routes = {route("R1", "T1", "gw"), route("R2", "T2", "req"), suppressed, winner, inbound};
  p.selected_target_ids = {"T3"};
  connectivity_->Set(p);
  auto service = New();
  const NodeLifecycleSnapshot s = service->Snapshot();
  EXPECT_EQ(Serials(s.nodes), (std::vector<std::string>{"me", "gw", "in", "req", "sb"}));
  EXPECT_EQ(service->Get("gw").first.effective_link_status, "noSelection");
  EXPECT_EQ(service->Get("sb").first.effective_link_status, "standby");
  EXPECT_EQ(service->Get("req").first.effective_link_status, "down");
  EXPECT_TRUE(service->Get(" in ").first.inbound_only);
  EXPECT_FALSE(service->Get("gw").first.inbound_only);
  EXPECT_FALSE(service->Get("idle").second);
  EXPECT_EQ(service->Get("gw").first.connectivity->targets.size(), 1u);
  service->Close();
}

TEST_F(NodeLifecycleTest, SearchAndPaging) {
  catalog_->SetNodes({Entry("me", "Me", true), Entry("AB-1", "alpha", false, true),
                      Entry("ab-2", "Beta", false, true), Entry("c-3", "Gamma ab"),
                      Entry("d-4", "Delta")});
  connectivity_->Set(Policy(
      {RequiredPeer("AB-1"), RequiredPeer("ab-2"), RequiredPeer("c-3"), RequiredPeer("d-4")}));
  auto service = New();
  struct Case {
    const char* name;
    NodeLifecycleQuery query;
    std::vector<std::string> want;
    Page page;
  };
  const Case cases[] = {
      {"favourites only", {"", true, 0, 0}, {"AB-1", "ab-2"}, {0, 0, 2, std::nullopt, false}},
      {"case-insensitive on serial and name",
       {" AB ", false, 0, 0},
       {"AB-1", "ab-2", "c-3"},
       {0, 0, 3, std::nullopt, false}},
      {"a page of the match", {"ab", false, 1, 1}, {"ab-2"}, {1, 1, 3, 2, true}},
      {"negative offset echoed", {"", false, -3, 2}, {"me", "AB-1"}, {-3, 2, 5, 2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [window, page, tag] = service->Search(c.query);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(Serials(*window), c.want);
    EXPECT_EQ(page, c.page);
  }
  // The tag covers the whole filtered list in list form, whatever the page.
  auto [all, all_page, all_tag] = service->Search({"ab", false, 0, 0});
  auto [part, part_page, part_tag] = service->Search({"AB", false, 2, 1});
  EXPECT_EQ(part_tag, all_tag);
  EXPECT_EQ(all_tag, ETag(ListView(*all)));
  auto [none, none_page, none_tag] = service->Search({"zzz", false, 0, 0});
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none_tag, ETag({}));
  service->Close();
}

TEST_F(NodeLifecycleTest, Commands) {
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One"), Entry("quiet", "Quiet")});
  connectivity_->Set(Policy({RequiredPeer("n1")}));
  auto service = New();
  base::Result<Node> unlisted = service->UpdateFavorite("quiet", true);
  ASSERT_FALSE(unlisted.ok());
  EXPECT_TRUE(base::Is(unlisted.error(), ErrNodeLifecycleEntryNotFound));
  EXPECT_EQ(unlisted.error().Message(), "node lifecycle entry not found: quiet");
  EXPECT_EQ(catalog_->set_favorite_calls, 0);

  base::Result<Node> favourite = service->UpdateFavorite("n1", true);
  ASSERT_TRUE(favourite.ok()) << favourite.error().Message();
  EXPECT_TRUE(favourite->is_favorite);
  base::Result<Node> selected = service->ReplaceSelectedTargets("n1", {"T1"});
  ASSERT_TRUE(selected.ok());
  ASSERT_EQ(connectivity_->Selections().size(), 1u);
  EXPECT_EQ(connectivity_->Selections()[0].first, "n1");

  auto without_catalog = NewNodeLifecycleProjection(nullptr, nullptr, std::nullopt,
                                                    testing::ManualOptions(timers_, tasks_));
  EXPECT_TRUE(base::Is(without_catalog->ReplaceSelectedTargets("n1", {}).error(),
                       ErrNodeLifecycleEntryNotFound));
  service->Close();
  without_catalog->Close();
}

TEST_F(NodeLifecycleTest, ToggleDatesOutliveTheNodeAndTheService) {
  const base::Time toggled = base::Time::FromUnix(1714550000, 5);
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One")});
  cn::ResolvedPeer up = RequiredPeer("n1", "down");
  connectivity_->Set(Policy({up}));
  auto service = New();
  up.link_state = "up";
  up.link_toggle_time = toggled;
  connectivity_->Set(Policy({up}));
  service->Refresh();
  EXPECT_EQ(service->Get("n1").first.link_toggle_date, toggled);

  catalog_->SetNodes({Entry("me", "Me", true)});
  service->Refresh();
  EXPECT_FALSE(service->Get("n1").second);
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One")});
  connectivity_->Set(Policy({RequiredPeer("n1", "down")}));
  EXPECT_EQ(service->Get("n1").first.link_toggle_date, toggled);
  service->Close();
  EXPECT_EQ(testing::ReadWholeFile((dir_.path() / "state" / "nodes.json").string()),
            R"({"n1":{"linkToggleDate":"2024-05-01T07:53:20.000000005Z"}})");

  auto again = New();
  EXPECT_EQ(again->Get("n1").first.link_toggle_date, toggled);
  again->Close();
}

TEST_F(NodeLifecycleTest, AFailedSaveIsLogged) {
  logging::test::LogCapture capture;
  capture.Init();
  testing::WriteWholeFile((dir_.path() / "file").string(), "x");
  paths_.state_dir = (dir_.path() / "file" / "state").string();
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One")});
  auto service = New();
  cn::ResolvedPeer up = RequiredPeer("n1", "up");
  up.link_toggle_time = base::Time::FromUnix(1714550000, 0);
  connectivity_->Set(Policy({up}));
  service->Refresh();
  service->Close();
  EXPECT_NE(capture.Console().find("Error storing node lifecycle state: "), std::string::npos)
      << capture.Console();
  EXPECT_EQ(service->Get("n1").first.link_status, "up");
}

TEST_F(NodeLifecycleTest, AgentStats) {
  NodeLifecycleSnapshot s;
  Node self;
  self.serial = "me";
  self.is_self = true;
  self.link_status = "up";
  self.throughput = msg::Throughput{1000, 1000};
  auto peer = [](const char* serial, const char* link, const char* effective) {
    Node n;
    n.serial = serial;
    n.link_status = link;
    n.effective_link_status = effective;
    n.throughput = msg::Throughput{10, 20};
    return n;
  };
  s.nodes = {self, peer("a", "up", "up"), peer("b", "down", "restricted"),
             peer("c", "down", "offline"), peer("d", "down", "noSelection")};
  s.required_peer_ids = {"a", "b", "c"};
  const ConnectionInfo up{true, "Up", {}};
  EXPECT_EQ(ComputeAgentStats(&s, up), (AgentStats{1, 4, 3, 1, {40, 80, 120}}));
  EXPECT_EQ(ComputeAgentStats(&s, ConnectionInfo{false, "Down", {}}), AgentStats{});
  EXPECT_EQ(ComputeAgentStats(nullptr, up), AgentStats{});
}

TEST_F(NodeLifecycleTest, AfterCloseTimersDoNothingAndQueuesAreClosed) {
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One")});
  connectivity_->Set(Policy({RequiredPeer("n1")}));
  auto service = New();
  auto [id, events] = service->Subscribe(false);
  service->SyncRuntimeState("Registered", "Up");
  EXPECT_EQ(service->Get("n1").first.effective_link_status, "activating");
  service->SyncRuntimeState("Starting", "Up");  // the same activity: nothing
  EXPECT_EQ(timers_.Armed(), 1);
  const NodeLifecycleSnapshot before = service->Snapshot();
  service->Close();
  EXPECT_TRUE(events->Closed());
  EXPECT_TRUE(service->Subscribe(true).second->Closed());
  timers_.Advance(20s);
  EXPECT_EQ(tasks_.RunAll(), 0);
  service->Refresh();
  service->SyncRuntimeState("Up", "Registered");
  EXPECT_EQ(service->Snapshot(), before);
}

TEST_F(NodeLifecycleTest, TimerFiringsPublishThroughOneRefreshTask) {
  catalog_->SetNodes({Entry("me", "Me", true), Entry("n1", "One"), Entry("n2", "Two")});
  connectivity_->Set(Policy({RequiredPeer("n1"), RequiredPeer("n2")}));
  auto service = New();
  auto [id, events] = service->Subscribe(false);
  service->SyncRuntimeState("Registered", "Starting");
  events->TryRecv();
  EXPECT_EQ(timers_.Advance(10s), 2);
  EXPECT_EQ(events->Size(), 0u);  // not yet published ...
  EXPECT_EQ(tasks_.RunAll(), 1);  // ... until the one refresh task runs
  EXPECT_EQ(events->Size(), 1u);
  EXPECT_EQ(service->Get("n2").first.effective_link_status, "timedOut");
  timers_.Advance(3s);
  // A read publishes a pending change itself.
  EXPECT_EQ(service->Get("n1").first.effective_link_status, "broken");
  EXPECT_EQ(tasks_.RunAll(), 1);
  service->Close();
}

// For ThreadSanitizer: API reads, refreshes, runtime state changes and timer firings at once,
// with refresh tasks on the executor.
TEST_F(NodeLifecycleTest, ParallelReadsRefreshesAndFirings) {
  std::vector<NodeCatalogEntry> entries = {Entry("me", "Me", true)};
  std::vector<cn::ResolvedPeer> peers;
  for (int i = 0; i < 20; ++i) {
    entries.push_back(Entry("n" + std::to_string(i), "Node " + std::to_string(i)));
    peers.push_back(RequiredPeer("n" + std::to_string(i)));
  }
  catalog_->SetNodes(entries);
  connectivity_->Set(Policy(peers));
  NodeLifecycleOptions options = testing::ManualOptions(timers_, tasks_);
  options.post = nullptr;  // the executor's strand
  auto service = NewNodeLifecycleProjection(catalog_, connectivity_, paths_, options);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      service->Snapshot();
      service->Get("n3");
      service->Search({"node", false, 0, 5});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) service->SyncRuntimeState("", i % 2 == 0 ? "Up" : "Registered");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      peers[static_cast<std::size_t>(i % 20)].link_state = i % 3 == 0 ? "up" : "down";
      peers[static_cast<std::size_t>(i % 20)].link_toggle_time = base::Time::FromUnix(1000 + i, 0);
      connectivity_->Set(Policy(peers));
      service->Refresh();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) timers_.Advance(1s);
  });
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  service->Close();
  timers_.Advance(20s);
  EXPECT_FALSE(service->Snapshot().nodes.empty());
}

// Every node activates at once, every activation times out, then one policy brings every peer
// up: the list refreshes a bounded number of times and "nodes.json" is written a few times.
TEST_F(NodeLifecycleTest, StormAtTenThousandNodes) {
  constexpr int kNodes = 10000;
  std::vector<NodeCatalogEntry> entries = {Entry("me", "Me", true)};
  std::vector<cn::ResolvedPeer> peers;
  for (int i = 0; i < kNodes; ++i) {
    entries.push_back(Entry("n" + std::to_string(i), "Node " + std::to_string(i)));
    peers.push_back(RequiredPeer("n" + std::to_string(i)));
  }
  catalog_->SetNodes(entries);
  connectivity_->Set(Policy(peers));
  NodeLifecycleOptions options = testing::ManualOptions(timers_, tasks_);
  options.transition_timeout = 10ms;
  options.timeout_display_duration = 3ms;
  options.configuration_grace_duration = 2ms;
  auto service = NewNodeLifecycleProjection(catalog_, connectivity_, paths_, options);
  const int reads_before = connectivity_->reads;

  service->SyncRuntimeState("Registered", "Up");
  EXPECT_EQ(timers_.Advance(10ms), kNodes);
  tasks_.RunAll();
  EXPECT_EQ(timers_.Advance(3ms), kNodes);
  tasks_.RunAll();
  for (cn::ResolvedPeer& peer : peers) {
    peer.link_state = "up";
    peer.link_toggle_time = base::Time::FromUnix(1714550000, 0);
  }
  connectivity_->Set(Policy(peers));
  service->Refresh();
  tasks_.RunAll();
  EXPECT_LE(connectivity_->reads - reads_before, 100);
  const NodeLifecycleSnapshot s = service->Snapshot();
  EXPECT_EQ(std::count_if(s.nodes.begin(), s.nodes.end(),
                          [](const Node& n) { return n.link_status == "up"; }),
            kNodes);
  service->Close();
  EXPECT_LE(writes_, 3);
  base::Result<base::Json> file =
      base::Parse(testing::ReadWholeFile((dir_.path() / "state" / "nodes.json").string()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), static_cast<std::size_t>(kNodes));
}

}  // namespace
}  // namespace cv::runshared
