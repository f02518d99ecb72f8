// The cost of a log call below the current level, next to its floor: one relaxed atomic load.
// A disabled call must format nothing and allocate nothing; the "allocs" counter counts every
// operator new of every thread per iteration and must read 0 for the disabled calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bench/allocation_counter.h"
#include "logging/config.h"
#include "logging/logger.h"
#include "logging/stream.h"
#include "logging/test_hooks.h"

namespace {

// The allocations per iteration, of every thread.
AllocationCounter AllocsPerIteration(benchmark::State& state) {
  return AllocationCounter(state, "allocs", cv::allocations::Counter::kAllThreads);
}

// Console lines of the enabled-call benchmark go nowhere.
void InitLogging() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  cv::logging::InitLogger({cv::logging::WithLevel(cv::logging::kInfoLevel),
                           cv::logging::test::WithConsoleFd(null_fd), cv::logging::WithNameWidth(9),
                           cv::logging::WithInstanceWidth(30)});
}

void BM_RelaxedAtomicLoad(benchmark::State& state) {
  std::atomic<std::int32_t> level{0};
  AllocationCounter counter = AllocsPerIteration(state);
  for (auto _ : state) benchmark::DoNotOptimize(level.load(std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedAtomicLoad);

void BM_DisabledDebugf(benchmark::State& state) {
  InitLogging();
  const cv::logging::Logger logger = cv::logging::NewInstanceLogger("WG", "peer-1");
  const std::string peer = "alpha";
  AllocationCounter counter = AllocsPerIteration(state);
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
    AllocationCounter counter = AllocsPerIteration(state);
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
    AllocationCounter counter = AllocsPerIteration(state);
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
  AllocationCounter counter = AllocsPerIteration(state);
  for (auto _ : state) {
    logger.Infof("peer {} sent {} bytes in {}s over {}", peer, 1234, 0.25, "udp");
  }
}
BENCHMARK(BM_EnabledInfof);

}  // namespace

BENCHMARK_MAIN();
