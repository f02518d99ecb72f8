// Import and canonical hash of a large security manifest (10k nodes, 1k groups, 10k policies,
// with users, tags, networks and zones around them). The baseline is the RFC 8785
// canonicalisation of the request's own JSON: the floor of any work that reads every byte of
// the manifest once.
//
// Dynamic memberships and policy resolution: the fixed-point evaluation of the membership graph
// and the connectivity compiler's resolution pipeline over every active policy, for manifests
// of 1k and 10k nodes with nested groups and regex and relationship selectors, and the
// rejection of the same manifests with an oscillating pair of groups added (baseline, as the
// counter x_import: the import of the same manifest, timed in the same run, both in the thread's
// CPU time so that other load on the machine changes the ratio little; the pipeline also counts
// its allocations per compiled policy and the page faults of its thread); the peak resident size
// of the 10k evaluation next to the resident size of the imported manifest; and one policy
// between two tags of 1,000 nodes each, which expands to a million policies (baseline: building
// those policies without de-duplication).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "base/json.h"
#include "bench/dynamic_manifest.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_import.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/policies.h"
#include "tests/testsupport/allocations/allocations.h"

namespace {

using cv::msg::ManifestRequest;

constexpr int kNodes = 10000;
constexpr int kGroups = 1000;
constexpr int kPolicies = 10000;
constexpr int kUsers = 2000;
constexpr int kTags = 500;
constexpr int kNetworks = 200;
constexpr int kZones = 50;

std::string Id(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); }

ManifestRequest GenerateRequest() {
  std::mt19937 random(42);
  const auto pick = [&random](int n) { return static_cast<int>(random() % n); };
  ManifestRequest r;
  r.id = "bench";
  r.users.emplace();
  for (int i = 0; i < kUsers; ++i) {
    cv::msg::ManifestUser u;
    u.email = "user" + std::to_string(i) + "@example.com";
    u.origin = "manual";
    u.in_group_ids = std::vector<std::string>{Id("g", pick(kGroups)), Id("g", pick(kGroups))};
    r.users->push_back(u);
  }
  r.groups.emplace();
  for (int i = 0; i < kGroups; ++i) {
    cv::msg::ManifestGroup g;
    g.id = Id("g", i);
    g.name = "group " + std::to_string(i);
    g.origin = "manual";
    if (i > 0) g.in_group_ids = std::vector<std::string>{Id("g", pick(i))};
    if (i % 10 == 0) {
      g.include = std::vector<cv::msg::ManifestSelector>{
          {{"email", cv::base::Json{{"endsWith", "@example.com"}}}}};
    }
    r.groups->push_back(g);
  }
  r.tags.emplace();
  for (int i = 0; i < kTags; ++i) {
    cv::msg::ManifestTag t;
    t.id = Id("t", i);
    t.name = "tag " + std::to_string(i);
    t.origin = "manual";
    if (i > 0 && i % 3 == 0) t.with_tag_ids = std::vector<std::string>{Id("t", pick(i))};
    r.tags->push_back(t);
  }
  r.zones.emplace();
  for (int i = 0; i < kZones; ++i) {
    cv::msg::ManifestZone z;
    z.id = Id("z", i);
    z.name = "zone " + std::to_string(i);
    z.origin = "manual";
    r.zones->push_back(z);
  }
  r.networks.emplace();
  for (int i = 0; i < kNetworks; ++i) {
    cv::msg::ManifestNetwork n;
    n.id = Id("net", i);
    n.name = "network " + std::to_string(i);
    n.origin = "manual";
    n.addresses = {"10." + std::to_string(i) + ".0.0/16", "fd00:" + std::to_string(i) + "::/64"};
    n.in_zone_ids = std::vector<std::string>{Id("z", pick(kZones))};
    n.services =
        std::vector<cv::msg::ManifestService>{{"https", "tcp", 443}, {std::nullopt, "tcp", 22}};
    r.networks->push_back(n);
  }
  r.nodes.emplace();
  for (int i = 0; i < kNodes; ++i) {
    cv::msg::ManifestNode n;
    n.id = Id("n", i);
    n.name = "node-" + std::to_string(i);
    n.origin = "reported";
    n.address = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.os = "linux";
    n.version = "1.2.3";
    n.owner_email = "user" + std::to_string(pick(kUsers)) + "@example.com";
    n.with_tag_ids = std::vector<std::string>{Id("t", pick(kTags)), Id("t", pick(kTags))};
    n.network_ids = std::vector<std::string>{Id("net", pick(kNetworks))};
    r.nodes->push_back(n);
  }
  r.policies.emplace();
  const char* const kinds[] = {"group", "tag", "node", "net", "zone", "user"};
  const auto subject = [&](const char* kind) {
    const std::string k = kind;
    if (k == "group") return cv::msg::ManifestSubject{k, Id("g", pick(kGroups)), "", {}};
    if (k == "tag") return cv::msg::ManifestSubject{k, Id("t", pick(kTags)), "", {}};
    if (k == "node") return cv::msg::ManifestSubject{k, Id("n", pick(kNodes)), "", {}};
    if (k == "net") return cv::msg::ManifestSubject{k, Id("net", pick(kNetworks)), "", {}};
    if (k == "zone") return cv::msg::ManifestSubject{k, Id("z", pick(kZones)), "", {}};
    return cv::msg::ManifestSubject{
        k, "user" + std::to_string(pick(kUsers)) + "@example.com", "", {}};
  };
  for (int i = 0; i < kPolicies; ++i) {
    cv::msg::ManifestPolicy p;
    p.id = Id("p", i);
    p.origin = "manual";
    p.src = subject(kinds[pick(6)]);
    p.dst = subject(kinds[pick(5)]);
    if (i % 4 == 0) {
      p.dst.services = std::vector<cv::msg::ManifestService>{
          {std::nullopt, "tcp", 8000 + pick(100)}, {std::nullopt, "udp", 53}};
    }
    if (i % 7 == 0) p.is_bidirectional = true;
    if (i % 11 == 0) p.connectivity_class = "selectable";
    r.policies->push_back(p);
  }
  return r;
}

const ManifestRequest& Request() {
  static const ManifestRequest request = GenerateRequest();
  return request;
}

void BM_CanonicalizeRequestJSON(benchmark::State& state) {
  const cv::base::Json json(Request());
  for (auto _ : state) {
    cv::base::Result<std::string> text = cv::base::Canonicalize(json);
    if (!text.ok()) state.SkipWithError(text.error().Message().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CanonicalizeRequestJSON)->Unit(benchmark::kMillisecond);

void BM_ImportManifest(benchmark::State& state) {
  const cv::base::Time at = cv::base::Time::Now();
  for (auto _ : state) {
    auto manifest = cv::security::ImportManifestAt(Request(), at);
    if (!manifest.ok()) state.SkipWithError(manifest.error().Message().c_str());
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_ImportManifest)->Unit(benchmark::kMillisecond);

void BM_ComputeHash(benchmark::State& state) {
  auto manifest = cv::security::ImportManifestAt(Request(), cv::base::Time::Now());
  if (!manifest.ok()) {
    state.SkipWithError(manifest.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto hash = (*manifest)->ComputeHash();
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_ComputeHash)->Unit(benchmark::kMillisecond);

void BM_ImportAndHash(benchmark::State& state) {
  const cv::base::Time at = cv::base::Time::Now();
  for (auto _ : state) {
    auto manifest = cv::security::ImportManifestAt(Request(), at);
    if (!manifest.ok()) {
      state.SkipWithError(manifest.error().Message().c_str());
      break;
    }
    auto hash = (*manifest)->ComputeHash();
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_ImportAndHash)->Unit(benchmark::kMillisecond);

const ManifestRequest& DynamicRequest(int nodes) {
  static const ManifestRequest small = cv::bench::GenerateDynamicRequest(1000);
  static const ManifestRequest large = cv::bench::GenerateDynamicRequest(10000);
  return nodes <= 1000 ? small : large;
}

std::shared_ptr<cv::security::Manifest> ImportOrSkip(benchmark::State& state,
                                                     const ManifestRequest& request) {
  auto manifest = cv::security::ImportManifestAt(request, cv::base::Time::Now());
  if (!manifest.ok()) {
    state.SkipWithError(manifest.error().Message().c_str());
    return nullptr;
  }
  return *manifest;
}

// The dynamic manifest with two groups whose memberships flip each other in every evaluation.
ManifestRequest OscillatingRequest(int nodes) {
  ManifestRequest r = DynamicRequest(nodes);
  r.id = "oscillating";
  const auto selector = [](const char* json) {
    return cv::base::Json::parse(json).get<cv::msg::ManifestSelector>();
  };
  cv::msg::ManifestGroup a;
  a.id = "osc-a";
  a.name = "osc-a";
  a.origin = "manual";
  a.include =
      std::vector<cv::msg::ManifestSelector>{selector(R"({"$not": {"inGroups": "osc-b"}})")};
  cv::msg::ManifestGroup b = a;
  b.id = "osc-b";
  b.name = "osc-b";
  b.include = std::vector<cv::msg::ManifestSelector>{selector(R"({"inGroups": "osc-a"})")};
  r.groups->push_back(a);
  r.groups->push_back(b);
  return r;
}

// CPU time of the calling thread: on a shared machine the ratios stay those of the work done.
double CPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The page faults of the calling thread that needed no I/O: memory touched for the first time.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The median CPU time of one import of the request.
double ImportSeconds(const ManifestRequest& request) {
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) {
    const double start = CPUSeconds();
    auto manifest = cv::security::ImportManifestAt(request, cv::base::Time::Now());
    runs.push_back(CPUSeconds() - start);
    benchmark::DoNotOptimize(manifest);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// Times the body of every iteration and reports it as a multiple of the import.
class VersusImport {
 public:
  VersusImport(benchmark::State& state, const ManifestRequest& request)
      : state_(state), import_(ImportSeconds(request)) {}
  ~VersusImport() {
    state_.counters["import_ms"] = import_ * 1e3;
    if (state_.iterations() > 0) {
      state_.counters["x_import"] = total_ / static_cast<double>(state_.iterations()) / import_;
    }
  }
  VersusImport(const VersusImport&) = delete;
  VersusImport& operator=(const VersusImport&) = delete;

  template <class Body>
  void Time(Body body) {
    const double start = CPUSeconds();
    body();
    total_ += CPUSeconds() - start;
  }

 private:
  benchmark::State& state_;
  const double import_;
  double total_ = 0;
};

void BM_ImportDynamicManifest(benchmark::State& state) {
  const ManifestRequest& request = DynamicRequest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto manifest = ImportOrSkip(state, request);
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_ImportDynamicManifest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FixedPointEvaluation(benchmark::State& state) {
  const ManifestRequest& request = DynamicRequest(static_cast<int>(state.range(0)));
  auto manifest = ImportOrSkip(state, request);
  if (!manifest) return;
  std::size_t evaluations = 0;
  VersusImport timing(state, request);
  for (auto _ : state) {
    timing.Time([&] {
      auto graph = cv::security::NewDynamicMembershipGraph(*manifest);
      if (!graph.ok()) {
        state.SkipWithError(graph.error().Message().c_str());
        return;
      }
      evaluations = (*graph)->FixedPointEvaluations();
    });
  }
  state.counters["evaluations"] = static_cast<double>(evaluations);
}
BENCHMARK(BM_FixedPointEvaluation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NonConvergentRejection(benchmark::State& state) {
  const ManifestRequest request = OscillatingRequest(static_cast<int>(state.range(0)));
  auto manifest = ImportOrSkip(state, request);
  if (!manifest) return;
  VersusImport timing(state, request);
  for (auto _ : state) {
    timing.Time([&] {
      auto graph = cv::security::NewDynamicMembershipGraph(*manifest);
      if (graph.ok()) state.SkipWithError("the oscillating manifest was accepted");
    });
  }
}
BENCHMARK(BM_NonConvergentRejection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Steps 1 to 5 of the connectivity compiler, one policy at a time, then the direction
// expansion and the attachment filter.
cv::security::Policies Compile(const cv::security::Manifest& m, const cv::security::PolicyRef& p) {
  return cv::security::Policies{p}
      .ResolveCollectionsToEntities(m.dynamic_membership_graph().get())
      .AddIngressNodesOnBehalfOfSrcUsers(cv::security::EntitiesOfSlice(m.ingress_nodes()))
      .ResolveSrcUsersToNodes()
      .ResolveDstUsersToNodes()
      .ExpandServices()
      .ExpandDirection()
      .WhereDifferentSrcAndDstNodesOrNetworksNotAttached();
}

void BM_ResolutionPipeline(benchmark::State& state) {
  const ManifestRequest& request = DynamicRequest(static_cast<int>(state.range(0)));
  auto manifest = ImportOrSkip(state, request);
  if (!manifest) return;
  if (cv::base::Error err = manifest->BuildDynamicMembershipGraph()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::size_t compiled = 0;
  std::uint64_t allocations = 0;
  long faults = 0;
  VersusImport timing(state, request);
  for (auto _ : state) {
    timing.Time([&] {
      compiled = 0;
      const long faults_before = MinorFaults();
      const cv::allocations::Counter counter;
      for (const cv::security::PolicyRef& policy : manifest->active_policies()) {
        compiled += Compile(*manifest, policy).size();
      }
      allocations = counter.Count();
      faults = MinorFaults() - faults_before;
    });
  }
  state.counters["policies"] = static_cast<double>(compiled);
  state.counters["page_faults"] = static_cast<double>(faults);
  if (cv::allocations::kCounted && compiled > 0) {
    state.counters["allocs_per_policy"] =
        static_cast<double>(allocations) / static_cast<double>(compiled);
  }
}
BENCHMARK(BM_ResolutionPipeline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
double StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    double kib = 0;
    value >> kib;
    return kib * 1024;
  }
  return 0;
}

// Free memory goes back to the system, so that what follows needs pages of its own.
double SettledRSS() {
  malloc_trim(0);
  return StatusBytes("VmRSS");
}

// The resident size the imported manifest adds, and the peak the evaluation of its graph adds
// on top of it (the graph kept included).
void BM_EvaluationPeakMemory(benchmark::State& state) {
  const ManifestRequest& request = DynamicRequest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const double before_import = SettledRSS();
    auto manifest = ImportOrSkip(state, request);
    if (!manifest) return;
    const double manifest_bytes = SettledRSS() - before_import;
    const double before_evaluation = SettledRSS();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    auto graph = cv::security::NewDynamicMembershipGraph(*manifest);
    if (!graph.ok()) {
      state.SkipWithError(graph.error().Message().c_str());
      return;
    }
    const double peak_bytes = StatusBytes("VmHWM") - before_evaluation;
    state.counters["manifest_MiB"] = manifest_bytes / (1 << 20);
    state.counters["evaluation_peak_MiB"] = peak_bytes / (1 << 20);
    state.counters["x_manifest"] = peak_bytes / manifest_bytes;
  }
}
BENCHMARK(BM_EvaluationPeakMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two tags of `members` nodes each and one policy between them.
std::shared_ptr<cv::security::Manifest> TagByTagManifest(benchmark::State& state, int members) {
  ManifestRequest r;
  r.id = "tag-by-tag";
  r.tags = std::vector<cv::msg::ManifestTag>{{"x", "x", "manual", {}, {}, {}},
                                             {"y", "y", "manual", {}, {}, {}}};
  r.nodes.emplace();
  for (int i = 0; i < 2 * members; ++i) {
    cv::msg::ManifestNode n;
    n.id = Id("n", i);
    n.name = "node-" + std::to_string(i);
    n.origin = "manual";
    n.address = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.with_tag_ids = std::vector<std::string>{i < members ? "x" : "y"};
    r.nodes->push_back(n);
  }
  cv::msg::ManifestPolicy p;
  p.id = "p";
  p.origin = "manual";
  p.src = {"tag", "x", "", {}};
  p.dst = {"tag", "y", "", {}};
  r.policies = std::vector<cv::msg::ManifestPolicy>{p};
  auto manifest = ImportOrSkip(state, r);
  if (manifest) {
    if (cv::base::Error err = manifest->BuildDynamicMembershipGraph()) {
      state.SkipWithError(err.Message().c_str());
      return nullptr;
    }
  }
  return manifest;
}

void BM_TagByTagCandidates(benchmark::State& state) {
  auto manifest = TagByTagManifest(state, static_cast<int>(state.range(0)));
  if (!manifest) return;
  const cv::security::Policy& policy = *manifest->policies()[0];
  const auto& graph = *manifest->dynamic_membership_graph();
  for (auto _ : state) {
    const cv::security::Entities src = graph.ResolveAggregate(policy.src.entity);
    const cv::security::Entities dst = graph.ResolveAggregate(policy.dst.entity);
    std::vector<cv::security::PolicyRef> candidates;
    candidates.reserve(src.size() * dst.size());
    for (const auto& s : src) {
      for (const auto& d : dst) {
        candidates.push_back(policy.CloneWithSubjects(cv::security::NewSubject(s, {}),
                                                      cv::security::NewSubject(d, {})));
      }
    }
    benchmark::DoNotOptimize(candidates);
  }
}
BENCHMARK(BM_TagByTagCandidates)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_TagByTagPipeline(benchmark::State& state) {
  auto manifest = TagByTagManifest(state, static_cast<int>(state.range(0)));
  if (!manifest) return;
  std::size_t compiled = 0;
  for (auto _ : state) {
    compiled = Compile(*manifest, manifest->policies()[0]).size();
  }
  state.counters["policies"] = static_cast<double>(compiled);
}
BENCHMARK(BM_TagByTagPipeline)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
