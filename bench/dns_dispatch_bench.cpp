// Dispatch of a query to its source resolver (classification by the sender, the resolver's
// lookup, its chain of stages that answer nothing) with a connectivity snapshot of 1,000 peers
// and 4,000 desired routes. Two figures, each against a baseline measured in the same run:
// - a query from a peer's address against one from the host's own address (goal <= 2x);
// - N threads asking through existing resolvers against one thread (goal >= N/2 x one's rate).
// The figures are printed at the end with the machine's load, which the second depends on.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/empty_stages.h"
#include "pkg/runtime/component/dns/resolver_manager.h"

namespace {

namespace dns = cv::component::dns;
namespace conn = cv::connectivity;

constexpr int kPeers = 1000;
constexpr int kRoutes = 4000;
const cv::base::Addr kNode = cv::base::MustParseAddr("100.64.0.1");

cv::base::Addr PeerAddr(int i) {
  return cv::base::AddrFrom4(
      {100, 65, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250)});
}

// first.(i / 250).(i % 250).0/24
cv::base::Prefix Net24(std::uint8_t first, int i) {
  return cv::base::PrefixFrom(cv::base::AddrFrom4({first, static_cast<std::uint8_t>(i / 250),
                                                   static_cast<std::uint8_t>(i % 250), 0}),
                              24);
}

conn::ResolvedPolicySnapshot Snapshot() {
  conn::ResolvedPolicySnapshot s;
  s.generation = 1;
  s.local_node_id = "node-self";
  s.local_address = kNode;
  for (int i = 0; i < kPeers; ++i) {
    conn::ResolvedPeer p;
    p.node_id = fmt::format("node-{:04d}", i);
    p.address = PeerAddr(i);
    p.tunnel_configured = true;
    p.link_state = "up";
    p.requirement.permanent_route = true;
    s.peers.push_back(std::move(p));
  }
  for (int i = 0; i < kRoutes; ++i) {
    conn::ResolvedPolicyRoute r;
    r.src_node_id = "node-self";
    r.dst_node_id = fmt::format("node-{:04d}", i % kPeers);
    r.next_hop_peer_id = r.dst_node_id;
    r.src = {"net", fmt::format("site-{}", i)};
    r.dst = {"net", fmt::format("lan-{}", i)};
    r.src_prefixes = {Net24(10, i)};
    r.dst_prefixes = {Net24(172, i + 16 * 250)};
    r.intent.permanent_route = true;
    r.policy_validity = "valid";
    r.operational_state = "ready";
    s.routes.push_back(std::move(r));
  }
  return s;
}

// One manager for the whole run, with a resolver for the host and for every peer made up front.
dns::SourceResolverManager& Manager() {
  static dns::SourceResolverManager* manager = [] {
    auto* m = new dns::SourceResolverManager(dns::NewEmptyStages());
    m->SetOrganizationDomain("corp.example");
    m->SetConnectivitySnapshot(Snapshot());
    (void)m->GetOrCreateSourceResolver(m->SourceKeyForAddr(kNode, kNode));
    for (int i = 0; i < kPeers; ++i) {
      (void)m->GetOrCreateSourceResolver(m->SourceKeyForAddr(kNode, PeerAddr(i)));
    }
    return m;
  }();
  return *manager;
}

cv::dnsmsg::Message Query() {
  cv::dnsmsg::Message q;
  q.header.id = 7;
  q.header.recursion_desired = true;
  q.question.push_back({"www.example.com.", cv::dnsmsg::kDNSTypeA, cv::dnsmsg::kClassIN});
  return q;
}

void Dispatch(benchmark::State& state, const cv::base::Addr& from) {
  dns::SourceResolverManager& manager = Manager();
  const cv::dnsmsg::Message query = Query();
  for (auto _ : state) {
    dns::TracedResult r =
        manager.ResolveForRemoteAddrWithTrace(cv::base::Background(), kNode, from, query);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DispatchFromHost(benchmark::State& state) { Dispatch(state, kNode); }
BENCHMARK(BM_DispatchFromHost)->UseRealTime();

void BM_DispatchFromPeer(benchmark::State& state) { Dispatch(state, PeerAddr(kPeers - 1)); }
BENCHMARK(BM_DispatchFromPeer)->UseRealTime();

// Each thread asks from peers of its own, through resolvers that exist.
void BM_DispatchThreads(benchmark::State& state) {
  dns::SourceResolverManager& manager = Manager();
  const cv::dnsmsg::Message query = Query();
  int peer = state.thread_index() * 37 % kPeers;
  for (auto _ : state) {
    dns::TracedResult r =
        manager.ResolveForRemoteAddrWithTrace(cv::base::Background(), kNode, PeerAddr(peer), query);
    benchmark::DoNotOptimize(r);
    peer = peer + 1 == kPeers ? 0 : peer + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchThreads)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

// Keeps each run's time per query and query rate for the figures.
class FigureReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto rate = run.counters.find("items_per_second");
      figures_[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                        rate == run.counters.end() ? 0.0 : rate->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figure {
    double time = 0;
    double rate = 0;
  };
  const std::map<std::string, Figure>& figures() const { return figures_; }

 private:
  std::map<std::string, Figure> figures_;
};

void PrintFigures(const std::map<std::string, FigureReporter::Figure>& figures) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("\nload average %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2], cores);
  auto find = [&](const std::string& name) -> const FigureReporter::Figure* {
    auto it = figures.find(name);
    return it == figures.end() ? nullptr : &it->second;
  };
  const auto* host = find("BM_DispatchFromHost/real_time");
  const auto* peer = find("BM_DispatchFromPeer/real_time");
  if (host && peer && host->time > 0) {
    std::printf("dispatch from a peer / from the host: %.2fx (goal <= 2x)\n",
                peer->time / host->time);
  }
  const auto* one = find("BM_DispatchThreads/real_time/threads:1");
  const auto* many = find(fmt::format("BM_DispatchThreads/real_time/threads:{}", cores));
  if (one && many && one->rate > 0) {
    std::printf("%u threads / one: %.2fx the rate (goal >= %.1fx)\n", cores, many->rate / one->rate,
                cores / 2.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintFigures(reporter.figures());
  return 0;
}
