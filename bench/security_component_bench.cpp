// The security component's acceptance over the 10,000-node dynamic manifest, sealed, under strict
// settings, next to two baselines of the same run: one plain import (I) and one dynamic
// membership graph (G). Targets: an Update with a new manifest, publication included, within
// G + 10 I; an unchanged repeated request within I; a recheck without change within I / 2.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/manual_clock.h"
#include "bench/dynamic_manifest.h"
#include "pkg/cryptography/primitives.h"
#include "pkg/runtime/component/nodecatalog/component.h"
#include "pkg/runtime/component/security/component.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/registration_state.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/security/manifest_import.h"
#include "pkg/security/membership_graph.h"

namespace {

using cv::msg::ManifestRequest;
constexpr int kNodes = 10000;
constexpr const char* kSerial = "bench-node";

// A registered runtime with the node catalog and the security component set up.
class Runtime {
 public:
  Runtime() {
    if (!cv::runshared::testing::WriteIdentityFiles(dir_.path(), kSerial)) return;
    cv::base::Bytes key(32);
    if (cv::cryptography::RandomBytes(key)) return;
    cv::runshared::RegistrationState reg;
    reg.product.vendor_id = "corva";
    reg.product.product_id = "ob-test";
    reg.product.model = "m1";
    reg.product.role = "node";
    reg.organization = {"org-1", "Org One"};
    reg.admin_key = *cv::cryptography::NewKeyFromBase64(cv::base::Base64Encode(key));
    reg.updated_at = clock_->Now();
    cv::runshared::testing::WriteWholeFile((dir_.path() / "state" / "reg.json").string(),
                                           cv::base::Json(reg).dump());
    auto context = cv::runshared::NewContext("", "system", "System", "ctrl.example", 40000, {},
                                             cv::runshared::testing::PathsIn(dir_.path()));
    if (!context.ok() || !(*context)->registration().LoadState()) return;
    context_ = *context;
    catalog_ = cv::component::nodecatalog::NewComponent(context_);
    security_ = cv::component::security::NewComponent(context_, {clock_, {}});
    for (cv::component::ComponentAsync* c :
         {static_cast<cv::component::ComponentAsync*>(catalog_.get()),
          static_cast<cv::component::ComponentAsync*>(security_.get())}) {
      c->Init({notices_,
               nullptr,
               [](std::string_view) { return cv::base::Error(); },
               [](std::string_view) { return cv::base::Error(); },
               {}});
    }
    if (catalog_->SetupAsync() || security_->SetupAsync()) security_ = nullptr;
  }
  ~Runtime() {
    if (security_) security_->CleanupAsync();
    if (catalog_) catalog_->CleanupAsync();
  }

  bool ok() const { return security_ != nullptr; }

  // The request sealed by the organisation, one policy starting in ten years: every minute a
  // recheck that changes nothing.
  ManifestRequest Sealed(const std::string& id) {
    ManifestRequest request = cv::bench::GenerateDynamicRequest(kNodes);
    request.id = id;
    if (request.policies && !request.policies->empty()) {
      request.policies->front().valid_from_date = clock_->Now().Add(std::chrono::hours(24 * 3650));
    }
    auto manifest = cv::security::ImportManifestAt(request, clock_->Now());
    if (!manifest.ok()) return {};
    if ((*manifest)->Seal(*context_->registration().GenericOrganizationCipher())) return {};
    return (*manifest)->ExportRequest();
  }

  void Update(const ManifestRequest& manifest) {
    auto request = std::make_shared<cv::msg::Request>();
    request->security.emplace();
    request->security->manifest = manifest;
    auto done = std::make_shared<cv::component::Completion>(1);
    security_->UpdateAsync(request, done);
    done->Wait();
    while (notices_->TryRecv()) {
    }
  }
  void Recheck() {
    clock_->Advance(std::chrono::seconds(60));
    auto done = std::make_shared<cv::component::Completion>(1);
    security_->QueryAsync(done);
    done->Wait();
  }
  std::uint64_t Generation() const { return security_->GetManifestSnapshot().generation; }
  cv::base::Time Now() const { return clock_->Now(); }

 private:
  cv::cryptography::testing::TempDir dir_;
  std::shared_ptr<cv::base::ManualClock> clock_ = std::make_shared<cv::base::ManualClock>();
  std::shared_ptr<cv::runshared::Context> context_;
  cv::base::ChanPtr<std::string> notices_ = cv::base::MakeChan<std::string>(4096);
  std::shared_ptr<cv::component::nodecatalog::Component> catalog_;
  std::shared_ptr<cv::component::security::Component> security_;
};

Runtime& Shared() {
  static Runtime runtime;
  return runtime;
}

void BM_BaselineImport(benchmark::State& state) {
  const ManifestRequest request = cv::bench::GenerateDynamicRequest(kNodes);
  const cv::base::Time at = Shared().Now();
  for (auto _ : state) {
    auto manifest = cv::security::ImportManifestAt(request, at);
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_BaselineImport)->Unit(benchmark::kMillisecond);

void BM_BaselineGraph(benchmark::State& state) {
  auto manifest =
      cv::security::ImportManifestAt(cv::bench::GenerateDynamicRequest(kNodes), Shared().Now());
  if (!manifest.ok()) return state.SkipWithError("import failed");
  for (auto _ : state) {
    auto graph = cv::security::NewDynamicMembershipGraph(**manifest);
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK(BM_BaselineGraph)->Unit(benchmark::kMillisecond);

void BM_UpdateNewManifest(benchmark::State& state) {
  Runtime& runtime = Shared();
  if (!runtime.ok()) return state.SkipWithError("no runtime (openssl missing?)");
  const ManifestRequest manifests[] = {runtime.Sealed("a"), runtime.Sealed("b")};
  int i = 0;
  for (auto _ : state) {
    const std::uint64_t before = runtime.Generation();
    runtime.Update(manifests[i++ % 2]);
    if (runtime.Generation() == before) return state.SkipWithError("not accepted");
  }
}
BENCHMARK(BM_UpdateNewManifest)->Unit(benchmark::kMillisecond);

void BM_UpdateSameRequest(benchmark::State& state) {
  Runtime& runtime = Shared();
  if (!runtime.ok()) return state.SkipWithError("no runtime (openssl missing?)");
  const ManifestRequest manifest = runtime.Sealed("same");
  runtime.Update(manifest);
  const std::uint64_t accepted = runtime.Generation();
  for (auto _ : state) runtime.Update(manifest);
  if (runtime.Generation() != accepted) state.SkipWithError("accepted again");
}
BENCHMARK(BM_UpdateSameRequest)->Unit(benchmark::kMillisecond);

void BM_RecheckWithoutChange(benchmark::State& state) {
  Runtime& runtime = Shared();
  if (!runtime.ok()) return state.SkipWithError("no runtime (openssl missing?)");
  runtime.Update(runtime.Sealed("recheck"));
  const std::uint64_t accepted = runtime.Generation();
  for (auto _ : state) runtime.Recheck();
  if (runtime.Generation() != accepted) state.SkipWithError("a recheck published");
}
BENCHMARK(BM_RecheckWithoutChange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
