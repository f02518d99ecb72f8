// Nanoseconds per packet for the tunnel's packet processor on established TCP flows, next to the
// firewall engine's own decision on the same kind of packets as the baseline, with 1 to 8
// threads, each on its own flow:
// - outbound: ProcessTunnelPacket of data from this node's tunnel address;
// - outbound NAT: the same from a host of a private network behind this node, whose source
//   address the processor translates to the tunnel address;
// - inbound: a reply through NormalizeInboundTunnelPacket and the continuation's
//   ProcessInboundTunnelPacket, as the tunnel device runs them.
// Arg 1 applies a connectivity snapshot every 10 ms on another thread while the packets pass
// (two rule sets in turn, both allowing the flows). The processor's packets are copied into the
// buffer they are processed in on every iteration, since translation rewrites them. The
// "allocs_per_packet" counter counts the measuring threads' operator new calls.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "bench/allocation_counter.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/runtime/component/firewall/established_flows_testing.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/firewall/packet_processor.h"

namespace {

namespace pb = cv::platpacket::testing;
namespace fw = cv::component::firewall;

constexpr int kMaxThreads = 8;
constexpr std::uint8_t kSYN = cv::platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = cv::platpacket::kTCPFlagACK;
constexpr std::uint8_t kPSH = cv::platpacket::kTCPFlagPSH;
constexpr auto kSnapshotPeriod = std::chrono::milliseconds(10);
const pb::Bytes kData(100, 0x5A);

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "setup failed: %s\n", what);
  std::abort();
}

// The engine alone, as platfw_bench's BM_DecideEstablished measures it.
std::shared_ptr<cv::platfw::Engine> engine;

std::string EngineClient(int thread) { return "10.0." + std::to_string(thread) + ".1"; }

void SetUpEngine(const benchmark::State&) {
  const cv::base::Time now = cv::base::Time::Now();
  engine = cv::platfw::NewEngine();
  engine->ReplaceRules({cv::platfw::testing::MakeRule("10.0.0.0/8", "0.0.0.0/0")});
  for (int t = 0; t < kMaxThreads; ++t) {
    engine->Decide(cv::plattun::kDirectionOutbound,
                   pb::IPv4(EngineClient(t), "10.1.0.1", 6, pb::TCP(40000, 443, kSYN)), now);
    engine->Decide(cv::plattun::kDirectionInbound,
                   pb::IPv4("10.1.0.1", EngineClient(t), 6, pb::TCP(443, 40000, kSYN | kACK)), now);
    engine->Decide(cv::plattun::kDirectionOutbound,
                   pb::IPv4(EngineClient(t), "10.1.0.1", 6, pb::TCP(40000, 443, kACK)), now);
  }
}

void TearDownEngine(const benchmark::State&) { engine.reset(); }

void BM_DecideEstablished(benchmark::State& state) {
  const pb::Bytes raw = pb::IPv4(EngineClient(state.thread_index()), "10.1.0.1", 6,
                                 pb::TCP(40000, 443, kACK | kPSH, kData));
  const cv::base::Time now = cv::base::Time::Now();
  {
    AllocationCounter allocations(state, "allocs_per_packet",
                                  cv::allocations::Counter::kThisThread);
    for (auto _ : state) {
      benchmark::DoNotOptimize(engine->Decide(cv::plattun::kDirectionOutbound, raw, now));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideEstablished)
    ->Setup(SetUpEngine)
    ->Teardown(TearDownEngine)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

// The processor, its connectivity service, the flows' packets and the snapshot thread.
struct Fixture {
  std::shared_ptr<cv::runshared::testing::FakeConnectivity> service;
  std::shared_ptr<fw::FirewallPacketProcessor> processor;
  cv::connectivity::ResolvedPolicySnapshot policies[2];
  cv::base::Time now;
  pb::Bytes outbound[kMaxThreads];
  pb::Bytes inbound[kMaxThreads];
  std::atomic<bool> stop{false};
  std::thread snapshots;
};
Fixture* fixture = nullptr;

cv::plattun::Disposition Outbound(pb::Bytes& bytes) {
  return fw::testing::SendOutboundPacket(*fixture->processor, bytes, fixture->now);
}

cv::plattun::Disposition Inbound(pb::Bytes& bytes) {
  return fw::testing::SendInboundPacket(*fixture->processor, bytes, fixture->now);
}

void SetUpProcessor(const benchmark::State& state, bool nat) {
  fixture = new Fixture();
  fixture->now = cv::base::Time::Now();
  fixture->policies[0] = fw::testing::HTTPSPolicy(nat, false);
  fixture->policies[1] = fw::testing::HTTPSPolicy(nat, true);
  fixture->service = std::make_shared<cv::runshared::testing::FakeConnectivity>();
  fixture->service->Set(fixture->policies[0]);
  auto created = fw::NewFirewallPacketProcessor({}, 1280, fixture->service, true, true, 0);
  Check(created.ok(), "processor");
  fixture->processor = *created;
  for (int t = 0; t < kMaxThreads; ++t) {
    auto flow = fw::testing::EstablishTCPFlow(*fixture->processor, t, nat, fixture->now);
    Check(flow.has_value(), "handshake");
    fixture->outbound[t] = std::move(flow->outbound);
    fixture->inbound[t] = std::move(flow->inbound);
  }
  if (state.range(0) != 0) {
    fixture->snapshots = std::thread([] {
      for (int i = 1; !fixture->stop.load(); ++i) {
        fixture->processor->ApplySnapshot(fixture->now, fixture->policies[i % 2]);
        std::this_thread::sleep_for(kSnapshotPeriod);
      }
    });
  }
}

void SetUpPlain(const benchmark::State& state) { SetUpProcessor(state, false); }
void SetUpNAT(const benchmark::State& state) { SetUpProcessor(state, true); }

void TearDownProcessor(const benchmark::State&) {
  fixture->stop = true;
  if (fixture->snapshots.joinable()) fixture->snapshots.join();
  Check(fixture->processor->Counters().policy_update_removed_flows == 0, "flows kept");
  fixture->processor->Close();
  delete fixture;
  fixture = nullptr;
}

void Label(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "snapshot every 10ms" : "steady");
}

void MeasureOutbound(benchmark::State& state) {
  const pb::Bytes& original = fixture->outbound[state.thread_index()];
  pb::Bytes bytes = original;
  {
    AllocationCounter allocations(state, "allocs_per_packet",
                                  cv::allocations::Counter::kThisThread);
    for (auto _ : state) {
      bytes = original;
      if (Outbound(bytes) != cv::plattun::DispositionContinue) state.SkipWithError("dropped");
    }
  }
  Label(state);
}

void BM_ProcessInboundEstablished(benchmark::State& state) {
  const pb::Bytes& original = fixture->inbound[state.thread_index()];
  pb::Bytes bytes = original;
  {
    AllocationCounter allocations(state, "allocs_per_packet",
                                  cv::allocations::Counter::kThisThread);
    for (auto _ : state) {
      bytes = original;
      if (Inbound(bytes) != cv::plattun::DispositionContinue) state.SkipWithError("dropped");
    }
  }
  Label(state);
}

void BM_ProcessOutboundEstablished(benchmark::State& state) { MeasureOutbound(state); }
void BM_ProcessOutboundEstablishedNAT(benchmark::State& state) { MeasureOutbound(state); }

BENCHMARK(BM_ProcessOutboundEstablished)
    ->Setup(SetUpPlain)
    ->Teardown(TearDownProcessor)
    ->Arg(0)
    ->Arg(1)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();
BENCHMARK(BM_ProcessOutboundEstablishedNAT)
    ->Setup(SetUpNAT)
    ->Teardown(TearDownProcessor)
    ->Arg(0)
    ->Arg(1)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();
BENCHMARK(BM_ProcessInboundEstablished)
    ->Setup(SetUpPlain)
    ->Teardown(TearDownProcessor)
    ->Arg(0)
    ->Arg(1)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
