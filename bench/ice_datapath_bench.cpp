// The ICE connection's send path against the socket under it, per datagram of 1312 bytes at
// batch 1 and 64 (a batch that the default receive buffer holds whole): Conn.WriteBatch over the
// selected pair, and the baseline, the same host candidate's WriteBatchTo to the same peer,
// measured in the same run (the target is a ratio of at least 0.95). Both wait until the peer's
// connection has received the whole batch. "allocs_per_batch" counts operator new on the sending
// thread and must read 0. Needs root: the two connections run in a network namespace of their own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "bench/allocation_counter.h"
#include "pkg/ice/conn_lab_testing.h"

namespace {

constexpr std::size_t kDatagram = 1312;

using SendFn = std::function<std::pair<std::size_t, cv::base::Error>(
    std::span<const std::span<const std::uint8_t>>)>;

cv::ice::testing::ConnLabPair& Pair() {
  static const std::unique_ptr<cv::ice::testing::ConnLabPair> pair = [] {
    if (!cv::lab::LabUnavailableReason().empty()) std::abort();
    auto started = cv::ice::testing::ConnLabPair::Start("icebench");
    if (!started.ok() || !(*started)->WaitUp()) std::abort();
    return std::move(started).value();
  }();
  return *pair;
}

void RunBatches(benchmark::State& state, const SendFn& send) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto& pair = Pair();
  const std::vector<std::uint8_t> datagram(kDatagram, 0x04);
  const std::vector<std::span<const std::uint8_t>> batch(n, datagram);
  std::size_t expected = pair.DeliveredToB();
  // A lost datagram ends the run instead of hanging it.
  auto one_batch = [&] {
    auto [sent, err] = send(batch);
    if (err || sent != n) return false;
    expected += n;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (pair.DeliveredToB() < expected) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (int i = 0; i < 8; ++i) one_batch();  // warms the pools
  expected = pair.DeliveredToB();
  {
    const AllocationCounter allocs(state, "allocs_per_batch",
                                   cv::allocations::Counter::kThisThread);
    for (auto _ : state) {
      if (!one_batch()) {
        state.SkipWithError("batch lost or refused");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<std::int64_t>(kDatagram));
}

void BM_HostCandidateWriteBatchTo(benchmark::State& state) {
  auto& pair = Pair();
  const cv::base::AddrPort to = pair.host_b().Endpoint();
  RunBatches(state, [&](std::span<const std::span<const std::uint8_t>> batch) {
    return pair.host_a().WriteBatchTo(batch, to);
  });
}

void BM_ConnWriteBatch(benchmark::State& state) {
  auto& pair = Pair();
  RunBatches(state, [&](std::span<const std::span<const std::uint8_t>> batch) {
    return pair.a().WriteBatch(batch);
  });
}

BENCHMARK(BM_HostCandidateWriteBatchTo)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_ConnWriteBatch)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
