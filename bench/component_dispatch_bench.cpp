// One controller call through the component framework: DispatchUplinkRequest to the one owner
// among 18 started components, until its reply is on the outbox. The baseline, measured in the
// same run, is the same fan-out over bare channels: the request to 18 threads, each marks it
// handled, the owner hands it to one worker, which puts the reply on the outbox. The figure is
// the ratio of the two (wall time per call; goal <= 1.5x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/events.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"

namespace {

namespace cc = cv::component;
namespace up = cv::uplink;

constexpr int kComponents = 18;
constexpr int kOwner = 7;

// A state the components never save.
struct NoState {};
[[maybe_unused]] void to_json(cv::base::Json& j, const NoState&) { j = cv::base::Json::object(); }
[[maybe_unused]] void from_json(const cv::base::Json&, NoState&) {}

up::RPCResult Pong() { return {cv::base::Json("pong"), std::nullopt}; }

up::RPCRequest Request() {
  return {1, "0f8fad5b-d9cb-469f-a165-70867728950e", "Ping",
          cv::base::Json::parse(R"({"node":"n1","limit":5})"), std::nullopt};
}

class Plain final : public cc::ComponentBase<NoState> {
 public:
  Plain(std::shared_ptr<cv::runshared::Context> context, std::string name, bool owner)
      : ComponentBase(std::move(context), std::move(name), NoState{}), owner_(owner) {}
  cv::base::Error Setup() override {
    if (!owner_) return {};
    return RegisterUplinkMethod("Ping", [](const auto&, const auto&) { return Pong(); });
  }

 private:
  const bool owner_;
};

// The framework: a registry of 18 started components over a runtime context in a folder.
struct Framework {
  cv::cryptography::testing::TempDir dir;
  cc::FactoryList factories;
  std::unique_ptr<cc::Registry> registry;
  cv::base::ChanPtr<up::RPCAction> outbox = cv::base::MakeChan<up::RPCAction>(128);

  Framework() {
    if (!cv::runshared::testing::WriteIdentityFiles(dir.path(), "bench-node")) {
      throw std::runtime_error("cannot write identity files (openssl)");
    }
    auto context = cv::runshared::NewContext("", "system", "System", "ctrl.example", 40000, {},
                                             cv::runshared::testing::PathsIn(dir.path()));
    if (!context.ok()) throw std::runtime_error(context.error().Message());
    for (int i = 0; i < kComponents; ++i) {
      const std::string name = fmt::format("C{:02d}", i);
      cv::base::Error err = factories.Register(name, [name, i](const auto& ctx) {
        return cv::base::Result<std::shared_ptr<cc::ComponentAsync>>(
            cc::MakeComponent<Plain>(ctx, name, i == kOwner));
      });
      if (err) throw std::runtime_error(err.Message());
    }
    registry = cc::NewRegistry(factories);
    cv::base::Error err =
        registry->SetupComponents(*context, cv::base::MakeChan<std::string>(256), outbox);
    if (!err) err = registry->StartComponents();
    if (err) throw std::runtime_error(err.Message());
  }
  ~Framework() { registry->CleanupComponents(); }
};

// The baseline: the same hand-offs over bare channels.
struct Bare {
  struct Item {
    up::RPCRequest request;
    std::shared_ptr<cc::Completion> handled;
  };
  std::vector<cv::base::ChanPtr<Item>> loops;
  cv::base::ChanPtr<up::RPCRequest> work = cv::base::MakeChan<up::RPCRequest>(16);
  cv::base::ChanPtr<up::RPCAction> outbox = cv::base::MakeChan<up::RPCAction>(128);
  std::vector<std::jthread> threads;

  Bare() {
    for (int i = 0; i < kComponents; ++i) {
      loops.push_back(cv::base::MakeChan<Item>(128));
      threads.emplace_back([this, i, loop = loops.back()] {
        while (std::optional<Item> item = loop->Recv()) {
          if (i == kOwner) work->TrySend(item->request);
          item->handled->Done();
        }
      });
    }
    threads.emplace_back([this] {
      while (std::optional<up::RPCRequest> request = work->Recv()) {
        up::RPCResult result = Pong();
        outbox->TrySend(
            up::RPCReplyAction{request->connection_id, request->id, result.result, std::nullopt});
      }
    });
  }
  ~Bare() {
    for (auto& loop : loops) loop->Close();
    work->Close();
  }

  void Dispatch(const up::RPCRequest& request) {
    auto handled = std::make_shared<cc::Completion>(kComponents);
    for (auto& loop : loops) loop->Send({request, handled});
    handled->Wait();
  }
};

void BM_BaselineBareChannels(benchmark::State& state) {
  Bare bare;
  const up::RPCRequest request = Request();
  for (auto _ : state) {
    bare.Dispatch(request);
    benchmark::DoNotOptimize(bare.outbox->Recv());
  }
}
BENCHMARK(BM_BaselineBareChannels)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DispatchUplinkRequest(benchmark::State& state) {
  Framework framework;
  const up::RPCRequest request = Request();
  for (auto _ : state) {
    cc::DispatchResult result = framework.registry->DispatchUplinkRequest(request);
    if (!result.first) state.SkipWithError("not dispatched");
    benchmark::DoNotOptimize(framework.outbox->Recv());
  }
}
BENCHMARK(BM_DispatchUplinkRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console output plus the ratio to the baseline of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Mean& m = times_[run.run_name.function_name];
      m.sum += run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      ++m.count;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* what = "BM_DispatchUplinkRequest";
    const char* base = "BM_BaselineBareChannels";
    if (!times_.count(what) || !times_.count(base)) return;
    const double r = times_[what].Get() / times_[base].Get();
    fmt::print("\nRatio (mean wall time per call over the repetitions):\n");
    fmt::print("{:<28} {:>8.3f}x {:<26} (goal <= 1.5x) {}\n", what, r, base,
               r <= 1.5 ? "ok" : "MISSED");
  }

 private:
  struct Mean {
    double sum = 0;
    int count = 0;
    double Get() const { return sum / count; }
  };
  std::map<std::string, Mean> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
