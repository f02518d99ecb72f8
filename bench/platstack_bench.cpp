// Nanoseconds per packet that the in-tunnel stack costs the tunnel device, next to the packet
// parse alone as the baseline, and the heap allocations per packet (every thread's operator new is
// counted):
// - pass by, idle: no socket is open, the common case of a node without DNS or signaling;
// - pass by, active: sockets are open and the packet is for a peer (the fast path of nearly
//   every tunnel packet): a few byte tests and one look at an immutable address set;
// - local, no socket: addressed to the stack but to a closed port (parse and endpoint lookup);
// - consumed: a datagram taken by a bound socket and read from it (lwIP's input included; lwIP's
//   own buffers come from malloc and are not counted, the socket's copy of the datagram is).
// The fast paths must report zero allocations.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>

#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/platform/platstack/stack.h"
#include "tests/testsupport/allocations/allocations.h"

namespace {

namespace pb = cv::platpacket::testing;
using cv::platstack::Stack;

const cv::base::Time kNow{};

class NullInjector final : public cv::plattun::PacketInjector {
 public:
  cv::base::Error InjectTunnelPacket(cv::plattun::Direction,
                                     std::span<const std::uint8_t>) override {
    return {};
  }
};

pb::Bytes Packet1280(const char* dst, std::uint16_t dst_port) {
  return pb::IPv4("100.64.0.9", dst, 17, pb::UDP(40000, dst_port, pb::Bytes(1280 - 28, 0x5A)));
}

std::shared_ptr<Stack> NewStack() {
  std::shared_ptr<Stack> stack = cv::platstack::New(1280).value();
  (void)stack->AttachLocalPacketInjector(std::make_shared<NullInjector>());
  (void)stack->SetLocalPrefixes(
      {cv::base::MustParsePrefix("100.64.0.5/24"), cv::base::MustParsePrefix("100.100.0.53/32")});
  return stack;
}

// The time per packet, and the heap allocations per packet counted over a separate run of
// kCounted packets (the benchmark framework allocates a little when a run starts and ends).
template <class Fn>
void Run(benchmark::State& state, Fn&& process) {
  constexpr int kCounted = 10000;
  for (int i = 0; i < 100; ++i) process();  // warm-up: first flows, buffers, timers
  std::uint64_t counted = 0;
  {
    const cv::allocations::Counter counter(cv::allocations::Counter::kAllThreads);
    for (int i = 0; i < kCounted; ++i) process();
    counted = counter.Count();
  }
  for (auto _ : state) process();
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = benchmark::Counter(static_cast<double>(counted) / kCounted);
}

void Run(benchmark::State& state, Stack& stack, const pb::Bytes& packet) {
  Run(state, [&] {
    benchmark::DoNotOptimize(
        stack.ProcessLocalTunnelPacket(cv::plattun::kDirectionInbound, packet, kNow));
  });
}

void BM_ParseBaseline(benchmark::State& state) {
  const pb::Bytes packet = Packet1280("100.64.0.200", 53);
  for (auto _ : state) benchmark::DoNotOptimize(cv::platpacket::ParsePacket(packet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseBaseline);

void BM_PassByIdle(benchmark::State& state) {
  std::shared_ptr<Stack> stack = NewStack();
  Run(state, *stack, Packet1280("100.64.0.200", 53));
}
BENCHMARK(BM_PassByIdle);

void BM_PassByActive(benchmark::State& state) {
  std::shared_ptr<Stack> stack = NewStack();
  auto dns = stack->ListenUDP({}, cv::base::MustParseAddrPort("100.100.0.53:53"),
                              {cv::plattun::kDirectionInbound});
  Run(state, *stack, Packet1280("100.64.0.200", 53));
}
BENCHMARK(BM_PassByActive);

void BM_LocalNoSocket(benchmark::State& state) {
  std::shared_ptr<Stack> stack = NewStack();
  auto dns = stack->ListenUDP({}, cv::base::MustParseAddrPort("100.100.0.53:53"),
                              {cv::plattun::kDirectionInbound});
  Run(state, *stack, Packet1280("100.100.0.53", 54));
}
BENCHMARK(BM_LocalNoSocket);

void BM_Consumed(benchmark::State& state) {
  std::shared_ptr<Stack> stack = NewStack();
  auto dns = stack->ListenUDP({}, cv::base::MustParseAddrPort("100.100.0.53:53"),
                              {cv::plattun::kDirectionInbound});
  // Checksum 0: an IPv4 datagram without UDP checksum, which lwIP accepts as such; the IPv4
  // header checksum must be right.
  pb::Bytes packet = Packet1280("100.100.0.53", 53);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  pb::PutBE16(packet, 10, static_cast<std::uint16_t>(~sum));
  // The socket is read as it goes, as the DNS service does.
  std::array<std::uint8_t, 2048> buf{};
  Run(state, [&] {
    benchmark::DoNotOptimize(
        stack->ProcessLocalTunnelPacket(cv::plattun::kDirectionInbound, packet, kNow));
    benchmark::DoNotOptimize((*dns)->ReadFrom(cv::base::Background(), buf));
  });
}
BENCHMARK(BM_Consumed);

}  // namespace

BENCHMARK_MAIN();
