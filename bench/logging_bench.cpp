// The cost of a log call below the current level, next to its floor: one relaxed atomic load.
// A disabled call must format nothing and allocate nothing; the "allocs" counter counts every
// operator new per iteration (replaced below) and must read 0 for the disabled calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "logging/config.h"
#include "logging/logger.h"
#include "logging/stream.h"
#include "logging/test_hooks.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

// Sets the allocations per iteration of the benchmark run that it spans.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(allocations.load(std::memory_order_relaxed)) {}
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(
        static_cast<double>(allocations.load(std::memory_order_relaxed) - start_),
        benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  const std::uint64_t start_;
};

// Console lines of the enabled-call benchmark go nowhere.
void InitLogging() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  cv::logging::InitLogger({cv::logging::WithLevel(cv::logging::kInfoLevel),
                           cv::logging::test::WithConsoleFd(null_fd), cv::logging::WithNameWidth(9),
                           cv::logging::WithInstanceWidth(30)});
}

void BM_RelaxedAtomicLoad(benchmark::State& state) {
  std::atomic<std::int32_t> level{0};
  AllocationCounter counter(state);
  for (auto _ : state) benchmark::DoNotOptimize(level.load(std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedAtomicLoad);

void BM_DisabledDebugf(benchmark::State& state) {
  InitLogging();
  const cv::logging::Logger logger = cv::logging::NewInstanceLogger("WG", "peer-1");
  const std::string peer = "alpha";
  AllocationCounter counter(state);
  for (auto _ : state) {
    logger.Debugf("peer {} sent {} bytes in {}s over {}", peer, 1234, 0.25, "udp");
  }
}
BENCHMARK(BM_DisabledDebugf);

// A stream without stream levels leaves the per-call test as it is.
void BM_DisabledDebugfWithPlainStream(benchmark::State& state) {
  InitLogging();
  const cv::logging::Logger logger = cv::logging::NewInstanceLogger("WG", "peer-1");
  auto [records, cancel] =
      cv::logging::SubscribeWithOptions(cv::base::Context(), 8, std::nullopt, {});
  const std::string peer = "alpha";
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      logger.Debugf("peer {} sent {} bytes in {}s over {}", peer, 1234, 0.25, "udp");
    }
  }
  cancel();
}
BENCHMARK(BM_DisabledDebugfWithPlainStream);

// A stream that wants debug of another logger name: the call also looks at the merged levels.
void BM_DisabledDebugfStreamWantsOtherName(benchmark::State& state) {
  InitLogging();
  const cv::logging::Logger logger = cv::logging::NewInstanceLogger("WG", "peer-1");
  auto [records, cancel] = cv::logging::SubscribeWithOptions(cv::base::Context(), 8, std::nullopt,
                                                             {{"DNS", cv::logging::kDebugLevel}});
  const std::string peer = "alpha";
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      logger.Debugf("peer {} sent {} bytes in {}s over {}", peer, 1234, 0.25, "udp");
    }
  }
  cancel();
}
BENCHMARK(BM_DisabledDebugfStreamWantsOtherName);

// For scale: a call that formats and writes its line (to /dev/null).
void BM_EnabledInfof(benchmark::State& state) {
  InitLogging();
  const cv::logging::Logger logger = cv::logging::NewInstanceLogger("WG", "peer-1");
  const std::string peer = "alpha";
  AllocationCounter counter(state);
  for (auto _ : state) {
    logger.Infof("peer {} sent {} bytes in {}s over {}", peer, 1234, 0.25, "udp");
  }
}
BENCHMARK(BM_EnabledInfof);

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above allocates with malloc; g++ cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
