// TUN offloads: splitting a 64 KiB TCP packet from the host into 1420-byte segments and
// coalescing the segments again, in ns per segment, next to a plain copy of the same bytes
// (the floor both stay above). Neither may allocate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <vector>

#include "bench/allocation_counter.h"
#include "wireguard/tun/coalesce.h"
#include "wireguard/tun/packet_testing.h"
#include "wireguard/tun/segment.h"

namespace {

using cv::wireguard::tun::Coalescer;
using cv::wireguard::tun::testing::Bytes;

constexpr std::size_t kMTU = 1420;
constexpr std::uint16_t kSegmentPayload = kMTU - 20 - 32;  // IPv4 and TCP with timestamps
constexpr std::size_t kOffset = 16;

cv::wireguard::tun::testing::OffloadPacket Packet64KiB() {
  return cv::wireguard::tun::testing::BuildOffloadPacket(
      {.tcp_options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3},
       .payload = cv::wireguard::tun::testing::PayloadOf(65535 - 52)},
      kSegmentPayload);
}

struct Buffers {
  Buffers() : storage(Coalescer::kMaxBatch, Bytes(2016)), sizes(storage.size()) {
    for (Bytes& b : storage) bufs.emplace_back(b);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
};

void SetPerSegment(benchmark::State& state, std::size_t segments) {
  // Seconds per segment, printed with an SI prefix (n for ns).
  state.counters["s_per_segment"] = benchmark::Counter(
      static_cast<double>(segments),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Split(benchmark::State& state) {
  const auto in = Packet64KiB();
  Buffers out;
  std::size_t segments = 0;
  {
    AllocationCounter counter(state, "allocs_per_segment", cv::allocations::Counter::kThisThread,
                              48);
    for (auto _ : state) {
      auto n = cv::wireguard::tun::SplitPacket(in.hdr, in.packet, out.bufs, out.sizes, kOffset);
      segments = n.ok() ? *n : 0;
      benchmark::DoNotOptimize(out.storage[0].data());
    }
  }
  if (segments != 48) state.SkipWithError("unexpected segment count");
  SetPerSegment(state, segments);
}
BENCHMARK(BM_Split);

void BM_Coalesce(benchmark::State& state) {
  const auto in = Packet64KiB();
  Buffers out;
  auto n = cv::wireguard::tun::SplitPacket(in.hdr, in.packet, out.bufs, out.sizes, 0);
  std::vector<Coalescer::Packet> segments;
  for (std::size_t i = 0; i < n.value_or(0); ++i)
    segments.emplace_back(out.bufs[i].first(out.sizes[i]));
  Coalescer coalescer;
  std::size_t units = 0;
  {
    AllocationCounter counter(state, "allocs_per_segment", cv::allocations::Counter::kThisThread,
                              static_cast<int>(segments.size()));
    for (auto _ : state) {
      coalescer.Plan(segments);
      units = coalescer.Units();
      for (std::size_t k = 0; k < units; ++k) benchmark::DoNotOptimize(coalescer.Parts(k).data());
    }
  }
  if (units != 1) state.SkipWithError("segments did not coalesce into one packet");
  SetPerSegment(state, segments.size());
}
BENCHMARK(BM_Coalesce);

// The baseline: copying the 64 KiB into the same buffers, segment by segment.
void BM_CopyBaseline(benchmark::State& state) {
  const auto in = Packet64KiB();
  Buffers out;
  const std::size_t segments = 48;
  for (auto _ : state) {
    for (std::size_t i = 0; i < segments; ++i) {
      const std::size_t at = i * kSegmentPayload;
      std::memcpy(out.storage[i].data() + kOffset, in.packet.data() + at,
                  std::min<std::size_t>(kSegmentPayload + 52, in.packet.size() - at));
    }
    benchmark::DoNotOptimize(out.storage[0].data());
  }
  SetPerSegment(state, segments);
}
BENCHMARK(BM_CopyBaseline);

}  // namespace

BENCHMARK_MAIN();
