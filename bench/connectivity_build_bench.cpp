// The connectivity component's rebuild after a latency-only change of the peer observations
// (peer facts, the whole effective-state build with the elections held from the build before,
// and the service storing the snapshot) at 1,000 and 10,000 peers. Baseline from the same run: one
// Clone of the same compiled policy. Counters: x_clone = rebuild / clone at each size (goal: at
// most 10); x_10k_1k = rebuild at 10,000 / rebuild at 1,000 (goal: at most 12, linear growth).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/netip.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/connectivity/policy.h"
#include "pkg/runtime/component/connectivity/builder.h"
#include "pkg/runtime/component/connectivity/policy_index.h"
#include "pkg/runtime/component/connectivity/service.h"
#include "pkg/runtime/component/connectivity/snapshot.h"
#include "pkg/runtime/runshared/services/peer_observations.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_builder.h"
#include "pkg/security/node.h"

namespace {

namespace conn = cv::component::connectivity;
namespace model = cv::connectivity;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The median of five timed runs of body.
template <class Body>
double MedianSeconds(Body body) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    body();
    runs.push_back(Seconds(Clock::now() - start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

std::string PeerID(int i) { return fmt::format("p-{:05}", i); }

// 16 base64url characters: a canonical 12-byte id.
model::TargetID TargetIDOf(char kind, int i) { return fmt::format("{}{:015}", kind, i); }

cv::base::Addr PeerAddress(int i) {
  return *cv::base::ParseAddr(fmt::format("100.{}.{}.{}", 64 + i / 65536, i / 256 % 256, i % 256));
}

model::Target TargetOf(model::TargetID id) {
  model::Target t;
  t.id = std::move(id);
  return t;
}

model::PolicyRoute Route(std::string id, std::string src, std::string dst, model::TargetID target,
                         std::string_view cls, int prefix_index) {
  model::PolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.src = {"node", r.src_node_id};
  r.dst = {"net", target};
  r.dst_prefixes = {cv::base::PrefixFrom(PeerAddress(prefix_index), 32)};
  r.target_id = std::move(target);
  r.connectivity_class = std::string(cls);
  r.availability = std::string(model::kConnectivityAvailabilityAvailable);
  return r;
}

// The local node "a" and `peers` peers. Every peer carries a permanent route; of every ten
// peers, two are the alternatives of a target the user selected and a third asks for a target
// of its own served here.
struct Fixture {
  cv::security::ManifestBuilder manifest;
  std::shared_ptr<const conn::IndexedPolicy> policy;
  std::vector<model::TargetID> selected;
  std::vector<cv::msg::ActiveTarget> requested;
  cv::runshared::PeerObservationSnapshot observations;
};

std::unique_ptr<Fixture> MakeFixture(int peers) {
  auto f = std::make_unique<Fixture>();
  model::CompiledPolicy policy;
  cv::security::Node* self = f->manifest.NewRecord<cv::security::Node>();
  self->id = "a";
  self->address = "100.63.0.1";
  self->is_self = true;
  f->manifest.fields().nodes.push_back(self);
  for (int i = 0; i < peers; ++i) {
    cv::security::Node* node = f->manifest.NewRecord<cv::security::Node>();
    node->id = PeerID(i);
    node->address = PeerAddress(i).String();
    f->manifest.fields().nodes.push_back(node);

    cv::runshared::PeerObservation o;
    o.node_id = node->id;
    o.address = PeerAddress(i);
    o.online_state = "online";
    o.tunnel_configured = true;
    o.link_state = "up";
    o.link_type = "direct";
    o.latency = std::chrono::milliseconds(10 + i % 7);
    f->observations.peers.push_back(o);

    const model::TargetID permanent = TargetIDOf('P', i);
    policy.routes.push_back(
        Route("perm-" + node->id, "a", node->id, permanent, model::kConnectivityClassPermanent, i));
    policy.targets.push_back(TargetOf(permanent));
  }
  for (int k = 0; k + 2 < peers; k += 10) {
    const model::TargetID office = TargetIDOf('S', k);
    for (int via : {k, k + 1}) {
      policy.routes.push_back(Route(fmt::format("sel-{}-{}", k, via), "a", PeerID(via), office,
                                    model::kConnectivityClassSelectable, peers + k));
    }
    policy.targets.push_back(TargetOf(office));
    f->selected.push_back(office);
    const model::TargetID inbound = TargetIDOf('R', k);
    policy.routes.push_back(Route(fmt::format("req-{}", k), PeerID(k + 2), "a", inbound,
                                  model::kConnectivityClassSelectable, 2 * peers + k));
    policy.targets.push_back(TargetOf(inbound));
    f->requested.push_back({PeerID(k + 2), "a", inbound});
  }
  f->policy = conn::IndexPolicy(std::move(policy));
  return f;
}

struct Figures {
  double rebuild_s = 0;
  double clone_s = 0;
  std::size_t ready = 0;
  std::uint64_t generation = 0;  // the service's after the last rebuild
};

Figures Measure(int peers) {
  const std::unique_ptr<Fixture> f = MakeFixture(peers);
  cv::base::Time now = cv::base::Time::FromUnix(1714557600, 0);
  const cv::msg::NullableList<cv::msg::ActiveTarget> requested = f->requested;
  conn::EffectiveStateResult result;
  conn::ConnectivityServiceImpl service{cv::logging::NoLogger()};
  std::uint64_t generation = 0;
  model::ResolvedPolicySnapshot storage;
  // Peer facts, the build for the current observations holding the previous elections, and the
  // service's store, the snapshot it releases kept for the next build as the component keeps it.
  const auto rebuild = [&] {
    conn::PeerFacts facts = conn::ResolvePeerFacts(&f->manifest.manifest(), "a", f->observations,
                                                   std::move(storage.peers));
    conn::EffectiveStateInput in;
    in.policy = f->policy;
    in.local_address = *cv::base::ParseAddr("100.63.0.1");
    in.peers = std::move(facts.peers);
    in.peer_diagnostics = std::move(facts.diagnostics);
    in.peer_facts_generation = f->observations.generation;
    in.fallback_selections = std::move(result.fallback_selections);
    in.now = now;
    result = conn::BuildEffectiveStateWithInput("a", f->selected, requested, std::move(in),
                                                std::move(storage));
    conn::ConnectivityServiceImpl::StoreResult stored =
        service.UpdateResolvedEffectiveState(std::move(result.snapshot), result.state);
    generation = stored.generation;
    storage = std::move(stored.released);
  };
  rebuild();
  Figures figures;
  figures.rebuild_s = MedianSeconds([&] {
    // A latency-only change: a new generation, one peer a little faster.
    ++f->observations.generation;
    f->observations.peers[0].latency -= std::chrono::microseconds(1);
    now = now.Add(std::chrono::milliseconds(100));
    rebuild();
  });
  model::CompiledPolicy copy;
  figures.clone_s = MedianSeconds([&] { copy = f->policy->policy.Clone(); });
  figures.generation = generation;
  for (const model::ResolvedPolicyRoute& r : service.GetResolvedPolicySnapshot().routes) {
    if (r.operational_state == model::kRouteOperationalStateReady) ++figures.ready;
  }
  benchmark::DoNotOptimize(copy);
  return figures;
}

void BM_RebuildAfterLatencyChange(benchmark::State& state) {
  Figures small;
  Figures large;
  for (auto _ : state) {
    small = Measure(1000);
    large = Measure(10000);
    state.SetIterationTime(large.rebuild_s);
  }
  state.counters["rebuild_1k_ms"] = small.rebuild_s * 1e3;
  state.counters["clone_1k_ms"] = small.clone_s * 1e3;
  state.counters["x_clone_1k"] = small.rebuild_s / small.clone_s;
  state.counters["rebuild_10k_ms"] = large.rebuild_s * 1e3;
  state.counters["clone_10k_ms"] = large.clone_s * 1e3;
  state.counters["x_clone_10k"] = large.rebuild_s / large.clone_s;
  state.counters["x_10k_1k"] = large.rebuild_s / small.rebuild_s;
  state.counters["ready_10k"] = static_cast<double>(large.ready);
  state.counters["generation_10k"] = static_cast<double>(large.generation);
}
BENCHMARK(BM_RebuildAfterLatencyChange)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The allocator's thresholds fixed: by default glibc moves them as large blocks come and go, so
// that one side's copies may land on fresh pages and the other's not, and the ratios would
// measure page faults instead of the work.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
