// The node list at 10,000 nodes, a fifth of them forwarding connectivity targets. The baseline
// is one Clone of the published list, measured in the same run; the figures are printed as
// ratios to it: Get, Snapshot with unchanged inputs, a repeated page, a first Search (against
// the ETag of the same list alone), a node list event pass with 100 nodes changed, and the
// process CPU time of a storm (every node activates, times out and comes up) against one full
// refresh.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/runtime/node_events.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_testing.h"

namespace {

using namespace std::chrono_literals;
namespace cn = cv::connectivity;
namespace rs = cv::runshared;

constexpr int kNodes = 10000;

std::string Serial(int i) { return fmt::format("n{:05d}", i); }

struct World {
  std::shared_ptr<rs::testing::FakeNodeCatalog> catalog =
      std::make_shared<rs::testing::FakeNodeCatalog>();
  std::shared_ptr<rs::testing::FakeConnectivity> connectivity =
      std::make_shared<rs::testing::FakeConnectivity>();
  std::vector<cn::ResolvedPeer> peers;
  cn::ResolvedPolicySnapshot policy;

  explicit World(const std::string& link_state) {
    std::vector<rs::NodeCatalogEntry> entries = {{"me", "Me", "100.64.0.1", true, "me.corva"}};
    policy.local_node_id = "me";
    for (int i = 0; i < kNodes; ++i) {
      const std::string serial = Serial(i);
      entries.push_back({serial, fmt::format("Node {:05d} office", i), "100.64.1.1", false,
                         serial + ".corva", i % 7 == 0});
      cn::ResolvedPeer peer = rs::testing::RequiredPeer(serial, link_state);
      peer.link_type = "direct";
      peer.endpoint = "192.0.2.1:51820";
      peer.latency = 12ms;
      peer.throughput = {1000, 2000};
      policy.peers.push_back(peer);
      if (i % 5 != 0) continue;
      cn::Target target;
      target.id = "T" + serial;
      target.label = "Net " + serial;
      target.dst = {"net", "net-" + serial};
      target.availability = "available";
      target.activation = "active";
      policy.targets.push_back(target);
      for (const char* cls : {"permanent", "selectable"}) {
        cn::ResolvedPolicyRoute route;
        route.id = fmt::format("R{}{}", cls[0], serial);
        route.target_id = target.id;
        route.src_node_id = "me";
        route.dst_node_id = serial;
        route.next_hop_peer_id = serial;
        route.dst = target.dst;
        route.connectivity_class = cls;
        route.availability = "available";
        route.active = true;
        route.policy_validity = "valid";
        route.operational_state = "ready";
        route.intent.permanent_route = true;
        route.policies = {{"p1", 0, ""}};
        policy.routes.push_back(route);
      }
    }
    catalog->SetNodes(entries);
    connectivity->Set(policy);
  }
};

World& Steady() {
  static World world("up");
  return world;
}

std::shared_ptr<rs::NodeLifecycleProjection>& SteadyService() {
  static std::shared_ptr<rs::NodeLifecycleProjection> service =
      rs::NewNodeLifecycleProjection(Steady().catalog, Steady().connectivity, std::nullopt, {});
  return service;
}

void BM_BaselineCloneOfTheList(benchmark::State& state) {
  const rs::Nodes nodes = SteadyService()->Snapshot().nodes;
  for (auto _ : state) benchmark::DoNotOptimize(rs::Clone(nodes));
}
BENCHMARK(BM_BaselineCloneOfTheList)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SteadyService()->Get(Serial(i++ % kNodes)));
}
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond);

void BM_SnapshotUnchangedInputs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SteadyService()->Snapshot());
}
BENCHMARK(BM_SnapshotUnchangedInputs)->Unit(benchmark::kMicrosecond);

void BM_RepeatedPage(benchmark::State& state) {
  const rs::NodeLifecycleQuery query{"office", false, 100, 50};
  SteadyService()->Search(query);
  for (auto _ : state) benchmark::DoNotOptimize(SteadyService()->Search(query));
}
BENCHMARK(BM_RepeatedPage)->Unit(benchmark::kMicrosecond);

// Every query matches every node, and no query repeats before the cache forgot it.
std::vector<std::string> DistinctQueries() {
  const std::string word = "node office";
  std::vector<std::string> queries;
  for (std::size_t n = 1; n <= word.size(); ++n) {
    for (std::size_t at = 0; at + n <= word.size(); ++at) {
      std::string q = word.substr(at, n);
      if (q.front() == ' ' || q.back() == ' ') continue;
      if (std::find(queries.begin(), queries.end(), q) == queries.end()) queries.push_back(q);
    }
  }
  return queries;
}

void BM_FirstSearch(benchmark::State& state) {
  static const std::vector<std::string> queries = DistinctQueries();
  static std::size_t i = 0;  // across repetitions too: every call is a first one
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        SteadyService()->Search({queries[i++ % queries.size()], false, 0, 50}));
  }
}
BENCHMARK(BM_FirstSearch)->Unit(benchmark::kMicrosecond);

void BM_BaselineETagOfTheSameList(benchmark::State& state) {
  const rs::Nodes views = rs::ListView(SteadyService()->Snapshot().nodes);
  for (auto _ : state) benchmark::DoNotOptimize(rs::ETag(views));
}
BENCHMARK(BM_BaselineETagOfTheSameList)->Unit(benchmark::kMicrosecond);

// One pass of a node list event subscription at 10,000 nodes with 100 changed: the private
// copy the service hands out, the comparison and the events with their views.
void BM_EventPassHundredChanged(benchmark::State& state) {
  const rs::Nodes previous = SteadyService()->Snapshot().nodes;
  rs::Nodes changed = previous;
  for (std::size_t i = 0; i < 100; ++i) changed[i * (changed.size() / 100)].link_status = "down";
  for (auto _ : state) {
    const rs::Nodes next = rs::Clone(changed);
    benchmark::DoNotOptimize(cv::runtime::NodeListChangeEvents(previous, next));
  }
}
BENCHMARK(BM_EventPassHundredChanged)->Unit(benchmark::kMicrosecond);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_FullRefresh(benchmark::State& state) {
  for (auto _ : state) SteadyService()->Refresh();
}
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMillisecond);

template <class Pred>
void WaitUntil(rs::NodeLifecycleProjection& service, Pred pred) {
  for (;;) {
    std::this_thread::sleep_for(100ms);  // each look copies the list
    const rs::NodeLifecycleSnapshot s = service.Snapshot();
    if (pred(s)) return;
  }
}

int Count(const rs::NodeLifecycleSnapshot& s, const char* effective) {
  int n = 0;
  for (const rs::Node& node : s.nodes) n += node.effective_link_status == effective ? 1 : 0;
  return n;
}

// Real executor timers with short durations: process CPU time, reported as the iteration time.
void BM_Storm(benchmark::State& state) {
  for (auto _ : state) {
    World world("down");
    rs::NodeLifecycleOptions options;
    options.transition_timeout = 10ms;
    options.timeout_display_duration = 3ms;
    options.configuration_grace_duration = 2ms;
    auto service =
        rs::NewNodeLifecycleProjection(world.catalog, world.connectivity, std::nullopt, options);
    const std::uint64_t first = service->Snapshot().generation;
    const double start = ProcessCpuSeconds();
    service->SyncRuntimeState("Registered", "Up");
    WaitUntil(*service, [](const auto& s) { return Count(s, "broken") == kNodes; });
    for (cn::ResolvedPeer& peer : world.policy.peers) peer.link_state = "up";
    world.connectivity->Set(world.policy);
    service->Refresh();
    WaitUntil(*service, [](const auto& s) { return Count(s, "up") == kNodes; });
    const std::uint64_t last = service->Snapshot().generation;
    service->Close();
    state.SetIterationTime(ProcessCpuSeconds() - start);
    state.counters["commits"] = static_cast<double>(last - first);
  }
}
BENCHMARK(BM_Storm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The console output plus the ratios to the baselines of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // The storm reports its process CPU time as its (manual) iteration time.
      const double t = run.run_name.function_name == "BM_Storm" ? run.GetAdjustedRealTime()
                                                                : run.GetAdjustedCPUTime();
      Mean& m = times_[run.run_name.function_name];
      m.sum += t / benchmark::GetTimeUnitMultiplier(run.time_unit);
      ++m.count;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [&](const char* what, const char* base, double goal) {
      if (!times_.count(what) || !times_.count(base)) return;
      const double r = times_[what].Get() / times_[base].Get();
      fmt::print("{:<28} {:>8.4f}x {:<30} (goal <= {}x) {}\n", what, r, base, goal,
                 r <= goal ? "ok" : "MISSED");
    };
    fmt::print("\nRatios (mean CPU time per operation over the repetitions):\n");
    ratio("BM_Get", "BM_BaselineCloneOfTheList", 0.01);
    ratio("BM_SnapshotUnchangedInputs", "BM_BaselineCloneOfTheList", 2);
    ratio("BM_RepeatedPage", "BM_BaselineCloneOfTheList", 0.1);
    ratio("BM_FirstSearch", "BM_BaselineETagOfTheSameList", 1.5);
    ratio("BM_EventPassHundredChanged", "BM_BaselineCloneOfTheList", 5);
    ratio("BM_Storm", "BM_FullRefresh", 20);
  }

 private:
  struct Mean {
    double sum = 0;
    int count = 0;
    double Get() const { return sum / count; }
  };
  std::map<std::string, Mean> times_;  // over the repetitions
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SteadyService();  // built before any measurement
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  SteadyService()->Close();
  benchmark::Shutdown();
  return 0;
}
