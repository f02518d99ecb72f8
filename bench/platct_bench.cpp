// Nanoseconds per packet for parsing and connection tracking (begin + commit), next to the parse
// alone as the baseline, with 1 to 8 threads:
// - established: each thread sends data on its own established TCP flow;
// - one busy flow: every thread sends on the same flow, so the flow's lease serialises them;
// - both directions: one flow's data from thread 0 and its acknowledgements from thread 1, each
//   in held runs of a batch as the firewall makes them (with one thread, the data alone);
// - new flows: every packet opens a UDP flow in a table already at its 65536-flow cap, so each
//   new flow also evicts the unanswered flow idle longest (the steady state of a flood).
// With several threads the time is wall time per packet in each thread; items_per_second is the
// combined rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace {

namespace pb = cv::platpacket::testing;
using cv::platct::Tracker;
using cv::platpacket::ParsePacket;

constexpr int kMaxThreads = 8;
const cv::base::Time kNow = cv::base::Time::FromUnix(1700000000, 0);

std::shared_ptr<Tracker> tracker;
const pb::Bytes kData(100, 0x5A);

std::string ClientAddress(int thread) { return "10.0." + std::to_string(thread) + ".1"; }

pb::Bytes ClientSegment(int thread, std::uint8_t flags, const pb::Bytes& payload = {}) {
  return pb::IPv4(ClientAddress(thread), "10.1.0.1", 6, pb::TCP(40000, 443, flags, payload));
}

void Track(const pb::Bytes& raw) {
  cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
  cv::base::Result<cv::platct::Transaction> txn = tracker->Begin(*packet, kNow);
  if (txn.ok()) {
    benchmark::DoNotOptimize(txn->Commit(static_cast<std::int64_t>(raw.size())));
  }
}

// One established TCP flow per thread.
void SetUpEstablished(const benchmark::State&) {
  tracker = cv::platct::NewTracker({});
  for (int t = 0; t < kMaxThreads; ++t) {
    Track(ClientSegment(t, cv::platpacket::kTCPFlagSYN));
    Track(pb::IPv4("10.1.0.1", ClientAddress(t), 6,
                   pb::TCP(443, 40000, cv::platpacket::kTCPFlagSYN | cv::platpacket::kTCPFlagACK)));
    Track(ClientSegment(t, cv::platpacket::kTCPFlagACK));
  }
}

pb::Bytes NewFlowPacket(std::uint8_t source_octet, std::uint32_t flow) {
  pb::Bytes raw = pb::IPv4("10.2.0.1", "10.1.0.1", 17, pb::UDP(1, 53, kData));
  raw[13] = source_octet;
  raw[14] = static_cast<std::uint8_t>(flow >> 16);
  pb::PutBE16(raw, 20, static_cast<std::uint16_t>(flow));
  return raw;
}

// A table at its cap, so that every measured new flow also evicts one.
void SetUpFull(const benchmark::State&) {
  tracker = cv::platct::NewTracker({});
  for (std::uint32_t flow = 0; flow < cv::platct::kDefaultMaxFlows; ++flow) {
    Track(NewFlowPacket(255, flow));
  }
}

void TearDown(const benchmark::State&) { tracker.reset(); }

void BM_Parse(benchmark::State& state) {
  const pb::Bytes raw = ClientSegment(
      state.thread_index(), cv::platpacket::kTCPFlagACK | cv::platpacket::kTCPFlagPSH, kData);
  for (auto _ : state) benchmark::DoNotOptimize(ParsePacket(raw));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_ParseTrackEstablished(benchmark::State& state) {
  const pb::Bytes raw = ClientSegment(
      state.thread_index(), cv::platpacket::kTCPFlagACK | cv::platpacket::kTCPFlagPSH, kData);
  for (auto _ : state) {
    cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
    cv::base::Result<cv::platct::Transaction> txn = tracker->Begin(*packet, kNow);
    if (!txn.ok()) {
      state.SkipWithError(txn.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(txn->Commit(static_cast<std::int64_t>(raw.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTrackEstablished)
    ->Setup(SetUpEstablished)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

void BM_ParseTrackOneBusyFlow(benchmark::State& state) {
  const pb::Bytes raw =
      ClientSegment(0, cv::platpacket::kTCPFlagACK | cv::platpacket::kTCPFlagPSH, kData);
  std::int64_t conflicts = 0;
  for (auto _ : state) {
    cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
    for (;;) {
      cv::base::Result<cv::platct::Transaction> txn = tracker->Begin(*packet, kNow);
      if (txn.ok() && txn->Commit(static_cast<std::int64_t>(raw.size())).ok()) break;
      ++conflicts;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["conflicts"] =
      benchmark::Counter(static_cast<double>(conflicts), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseTrackOneBusyFlow)
    ->Setup(SetUpEstablished)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

void BM_TrackBothDirections(benchmark::State& state) {
  constexpr int kRunLength = 64;
  const pb::Bytes raw =
      state.thread_index() == 0
          ? ClientSegment(0, cv::platpacket::kTCPFlagACK | cv::platpacket::kTCPFlagPSH, kData)
          : pb::IPv4("10.1.0.1", ClientAddress(0), 6,
                     pb::TCP(443, 40000, cv::platpacket::kTCPFlagACK));
  const cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
  cv::platct::Transaction run;
  run.HoldCommits();
  // Each run is published before the next batch: a thread that waits at the end of the
  // measurement must not keep its run's lease.
  while (state.KeepRunningBatch(kRunLength)) {
    for (int i = 0; i < kRunLength; ++i) {
      if (cv::base::Error err = tracker->BeginOriginal(*packet, kNow, run)) {
        state.SkipWithError(err.Message().c_str());
        break;
      }
      benchmark::DoNotOptimize(run.CommitInPlace(static_cast<std::int64_t>(raw.size())));
    }
    run.Publish();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackBothDirections)
    ->Setup(SetUpEstablished)
    ->Teardown(TearDown)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void BM_ParseTrackNewFlows(benchmark::State& state) {
  // Each thread owns one source address octet; the port and another octet count its flows.
  pb::Bytes raw = NewFlowPacket(static_cast<std::uint8_t>(state.thread_index()), 0);
  std::uint32_t flow = 0;
  for (auto _ : state) {
    ++flow;
    raw[14] = static_cast<std::uint8_t>(flow >> 16);
    pb::PutBE16(raw, 20, static_cast<std::uint16_t>(flow));
    cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
    cv::base::Result<cv::platct::Transaction> txn = tracker->Begin(*packet, kNow);
    if (txn.ok()) benchmark::DoNotOptimize(txn->Commit(static_cast<std::int64_t>(raw.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTrackNewFlows)
    ->Setup(SetUpFull)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
