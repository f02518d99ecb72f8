// Import and canonical hash of a large security manifest (10k nodes, 1k groups, 10k policies,
// with users, tags, networks and zones around them). The baseline is the RFC 8785
// canonicalisation of the request's own JSON: the floor of any work that reads every byte of
// the manifest once.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "base/json.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/manifest_import.h"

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

}  // namespace

BENCHMARK_MAIN();
