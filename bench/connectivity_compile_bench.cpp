// The connectivity compiler over the 10,000-node dynamic manifest, compiled for an ordinary node
// and for an ingress node (which sources every user's policies). Baselines from the same run:
// the plain import of the manifest, and the security pipeline that the compiler runs over every
// active policy (collections to members, ingress nodes, users to nodes, service expansion).
// Counters: x_import = compile / import; own_share = (compile - pipeline) / pipeline, the
// compiler's own work next to the pipeline it drives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "bench/dynamic_manifest.h"
#include "pkg/msg/request_security.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_import.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/policies.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class Body>
double Time(Body body) {
  const Clock::time_point start = Clock::now();
  body();
  return Seconds(Clock::now() - start);
}

const cv::msg::ManifestRequest& Request() {
  static const cv::msg::ManifestRequest request = cv::bench::GenerateDynamicRequest(10000);
  return request;
}

// The security steps the compiler runs for every active policy.
std::size_t RunPipeline(const cv::security::Manifest& m) {
  cv::security::Entities ingress;
  for (const cv::security::Node* node : m.ingress_nodes()) ingress.push_back(node->Ref());
  std::size_t policies = 0;
  for (const cv::security::PolicyRef& p : m.active_policies()) {
    policies += cv::security::Policies{p}
                    .ResolveCollectionsToEntities(m.dynamic_membership_graph().get())
                    .AddIngressNodesOnBehalfOfSrcUsers(ingress)
                    .ResolveSrcUsersToNodes()
                    .ResolveDstUsersToNodes()
                    .ExpandServices()
                    .size();
  }
  return policies;
}

// state.range(0): 0 compiles for an ordinary node, 1 for an ingress node.
void BM_CompileDynamicManifest(benchmark::State& state) {
  const std::string local = state.range(0) == 0 ? "n-1" : "n-0";  // every 1000th is ingress
  const cv::base::Time at = cv::base::Time::Now();
  // The import's median of five runs, the first one warming the allocator.
  std::shared_ptr<cv::security::Manifest> manifest;
  std::vector<double> imports;
  for (int i = 0; i < 5; ++i) {
    imports.push_back(Time([&] {
      auto imported = cv::security::ImportManifestAt(Request(), at);
      manifest = imported.ok() ? *imported : nullptr;
    }));
  }
  std::sort(imports.begin(), imports.end());
  const double import_s = imports[imports.size() / 2];
  if (!manifest) {
    state.SkipWithError("the manifest does not import");
    return;
  }
  if (cv::base::Error err = manifest->BuildDynamicMembershipGraph()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (local == "n-0" && !manifest->nodes_by_id().at(local)->is_ingress) {
    state.SkipWithError("n-0 is no ingress node");
    return;
  }
  std::size_t policies = 0;
  const double pipeline_s = Time([&] { policies = RunPipeline(*manifest); });
  cv::connectivity::CompiledPolicy compiled;
  double compile_s = 0;
  for (auto _ : state) {
    compile_s =
        Time([&] { compiled = cv::component::connectivity::Compile(manifest.get(), local); });
    state.SetIterationTime(compile_s);
  }
  state.counters["import_ms"] = import_s * 1e3;
  state.counters["pipeline_ms"] = pipeline_s * 1e3;
  state.counters["x_import"] = compile_s / import_s;
  state.counters["pipeline_x_import"] = pipeline_s / import_s;
  state.counters["own_share"] = (compile_s - pipeline_s) / pipeline_s;
  state.counters["policies"] = static_cast<double>(policies);
  state.counters["routes"] = static_cast<double>(compiled.routes.size());
  state.counters["targets"] = static_cast<double>(compiled.targets.size());
}
BENCHMARK(BM_CompileDynamicManifest)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
