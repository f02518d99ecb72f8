// The processor over batches, as the tunnel device passes them: the same verdicts, bytes,
// counters and flows as when every packet is passed alone, and no deadlock beside snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/runtime/component/firewall/established_flows_testing.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/firewall/packet_processor.h"

namespace cv::component::firewall {
namespace {

namespace pb = platpacket::testing;
using testing::kFlowLocal;
using testing::kFlowRemote;
using testing::WithinWatchdog;

constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;
constexpr std::uint8_t kFIN = platpacket::kTCPFlagFIN;
constexpr std::uint8_t kPSH = platpacket::kTCPFlagPSH;
constexpr const char* kHost = "192.168.10.2";  // behind this node, translated to kFlowLocal
constexpr std::uint16_t kLocalPort = 40000;
constexpr std::uint16_t kHostPort = 40001;
// Stands for the port that source NAT chose, which differs between processors.
constexpr std::uint16_t kNATPort = 1;

const base::Time kNow = base::Time::FromUnix(1700000000, 0);

// TCP 443 to the peer from this node and, translated, from the private network behind it.
connectivity::ResolvedPolicySnapshot Policy() {
  connectivity::ResolvedPolicySnapshot snapshot = testing::HTTPSPolicy(true, false);
  connectivity::ResolvedPolicyRoute local = testing::HTTPSPolicy(false, false).routes[0];
  local.id = "r2";
  snapshot.routes.push_back(local);
  return snapshot;
}

struct Packet {
  std::string name;
  const char* src;
  std::uint16_t src_port;  // kNATPort: the translated port
  const char* dst;
  std::uint16_t dst_port;
  std::uint8_t flags;
  std::size_t payload = 0;
  plattun::Disposition want = plattun::DispositionContinue;
};

struct Batch {
  plattun::Direction direction;
  std::vector<Packet> packets;
};

std::vector<Batch> MixedBatches() {
  using plattun::DispositionDrop;
  const auto out = plattun::kDirectionOutbound;
  const auto in = plattun::kDirectionInbound;
  return {
      {out,
       {{"new flow", kFlowLocal, kLocalPort, kFlowRemote, 443, kSYN},
        {"new translated flow", kHost, kHostPort, kFlowRemote, 443, kSYN},
        {"refused port", kFlowLocal, 40002, kFlowRemote, 22, kSYN, 0, DispositionDrop},
        {"segment without a flow", kFlowLocal, 40003, kFlowRemote, 443, kACK, 0, DispositionDrop}}},
      {in,
       {{"answer", kFlowRemote, 443, kFlowLocal, kLocalPort, kSYN | kACK},
        {"translated answer", kFlowRemote, 443, kFlowLocal, kNATPort, kSYN | kACK},
        {"unsolicited answer", kFlowRemote, 443, kFlowLocal, 40009, kSYN | kACK, 0,
         DispositionDrop}}},
      {out,
       {{"established", kFlowLocal, kLocalPort, kFlowRemote, 443, kACK},
        {"data", kFlowLocal, kLocalPort, kFlowRemote, 443, kACK | kPSH, 100},
        {"data", kFlowLocal, kLocalPort, kFlowRemote, 443, kACK | kPSH, 200},
        {"translated established", kHost, kHostPort, kFlowRemote, 443, kACK},
        {"translated data", kHost, kHostPort, kFlowRemote, 443, kACK | kPSH, 300},
        {"translated data", kHost, kHostPort, kFlowRemote, 443, kACK | kPSH, 400},
        {"second open of an established flow", kFlowLocal, kLocalPort, kFlowRemote, 443, kSYN, 0,
         DispositionDrop},
        {"data after the refused one", kFlowLocal, kLocalPort, kFlowRemote, 443, kACK, 50},
        {"closing", kFlowLocal, kLocalPort, kFlowRemote, 443, kFIN | kACK}}},
      {in,
       {{"acks", kFlowRemote, 443, kFlowLocal, kLocalPort, kACK},
        {"translated data back", kFlowRemote, 443, kFlowLocal, kNATPort, kACK | kPSH, 500},
        {"translated data back", kFlowRemote, 443, kFlowLocal, kNATPort, kACK | kPSH, 600},
        {"data back", kFlowRemote, 443, kFlowLocal, kLocalPort, kACK | kPSH, 700},
        {"close answered", kFlowRemote, 443, kFlowLocal, kLocalPort, kFIN | kACK}}},
      {out,
       {{"last ack", kFlowLocal, kLocalPort, kFlowRemote, 443, kACK},
        {"data after close", kFlowLocal, kLocalPort, kFlowRemote, 443, kACK | kPSH, 10,
         DispositionDrop},
        {"translated data", kHost, kHostPort, kFlowRemote, 443, kACK | kPSH, 800}}},
  };
}

// One processor and the port its source NAT chose.
struct ProcessorRun {
  std::shared_ptr<FirewallPacketProcessor> processor;
  std::uint16_t nat_port = 0;
};

pb::Bytes Build(const Packet& packet, const ProcessorRun& run) {
  const std::uint16_t src_port = packet.src_port == kNATPort ? run.nat_port : packet.src_port;
  const std::uint16_t dst_port = packet.dst_port == kNATPort ? run.nat_port : packet.dst_port;
  return pb::IPv4(packet.src, packet.dst, 6,
                  pb::TCP(src_port, dst_port, packet.flags, pb::Bytes(packet.payload, 0x5A)));
}

// The addresses and ports a packet left with, the translated port as kNATPort.
std::string Summary(const pb::Bytes& bytes, const ProcessorRun& run) {
  const auto parsed = platpacket::ParsePacket(bytes);
  if (!parsed.ok()) return parsed.error().Message();
  const auto port = [&](std::uint16_t value) {
    return std::to_string(value == run.nat_port ? kNATPort : value);
  };
  return parsed->src.String() + ":" + port(parsed->src_port) + " > " + parsed->dst.String() + ":" +
         port(parsed->dst_port);
}

// Passes a batch as the device does: for each packet the inbound normalisation, then the
// continuation or the processor; with batched, inside one batch work.
std::vector<plattun::Disposition> Pass(ProcessorRun& run, const Batch& batch, bool batched,
                                       std::vector<std::string>& summaries) {
  FirewallPacketProcessor& processor = *run.processor;
  std::vector<pb::Bytes> packets;
  for (const Packet& packet : batch.packets) packets.push_back(Build(packet, run));
  std::vector<plattun::Disposition> verdicts;
  {
    std::unique_ptr<plattun::BatchWork> work =
        batched ? processor.BeginTunnelBatch(batch.direction) : nullptr;
    for (pb::Bytes& bytes : packets) {
      plattun::PacketContext context(batch.direction, bytes, kNow);
      context.SetBatch(work.get());
      plattun::Disposition verdict = plattun::DispositionContinue;
      if (batch.direction == plattun::kDirectionInbound) {
        plattun::NormalizeResult normalized = processor.NormalizeInboundTunnelPacket(context);
        verdict = normalized.disposition;
        if (normalized.continuation) {
          verdict = normalized.continuation->ProcessInboundTunnelPacket(context);
        } else if (verdict == plattun::DispositionContinue) {
          verdict = processor.ProcessTunnelPacket(context);
        }
      } else {
        verdict = processor.ProcessTunnelPacket(context);
      }
      verdicts.push_back(verdict);
    }
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = batch.packets[i];
    if (run.nat_port == 0 && std::string(packet.src) == kHost) {
      run.nat_port = platpacket::ParsePacket(packets[i])->src_port;
    }
    summaries.push_back(Summary(packets[i], run));
  }
  return verdicts;
}

std::vector<platfw::FlowSnapshot> Flows(FirewallPacketProcessor& processor) {
  std::vector<platfw::FlowSnapshot> flows = processor.ConntrackFlowSnapshots(kNow);
  for (platfw::FlowSnapshot& flow : flows) {
    if (flow.wire) flow.wire->source_port = kNATPort;
  }
  std::sort(flows.begin(), flows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source, a.source_port) < std::tie(b.source, b.source_port);
  });
  return flows;
}

TEST(FirewallPacketProcessorBatch, SameVerdictsBytesCountersAndFlowsAsPacketByPacket) {
  ProcessorRun runs[2];
  for (ProcessorRun& run : runs) {
    auto service = std::make_shared<runshared::testing::FakeConnectivity>();
    service->Set(Policy());
    auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    run.processor = *created;
  }
  ProcessorRun& alone = runs[0];
  ProcessorRun& batched = runs[1];
  for (const Batch& batch : MixedBatches()) {
    std::vector<std::string> alone_bytes;
    std::vector<std::string> batched_bytes;
    const auto alone_verdicts = Pass(alone, batch, false, alone_bytes);
    const auto batched_verdicts = Pass(batched, batch, true, batched_bytes);
    for (std::size_t i = 0; i < batch.packets.size(); ++i) {
      SCOPED_TRACE(std::string(batch.direction) + " " + batch.packets[i].name);
      EXPECT_EQ(alone_verdicts[i], batch.packets[i].want);
      EXPECT_EQ(batched_verdicts[i], alone_verdicts[i]);
      EXPECT_EQ(batched_bytes[i], alone_bytes[i]);
    }
  }
  EXPECT_NE(alone.nat_port, 0);
  EXPECT_EQ(batched.processor->Counters(), alone.processor->Counters());
  EXPECT_EQ(batched.processor->RuleSnapshots(), alone.processor->RuleSnapshots());
  const auto want_flows = Flows(*alone.processor);
  EXPECT_EQ(want_flows.size(), 2u);
  EXPECT_EQ(Flows(*batched.processor), want_flows);
  for (ProcessorRun& run : runs) run.processor->Close();
}

// Batches of one flow's packets each way on several threads, while snapshots that remove and
// restore the flows are applied: no batch waits for ever on the application, nor it on them.
TEST(FirewallPacketProcessorBatch, BatchesEachWayAndFrequentSnapshots) {
  const auto policy = [](bool with_udp) {
    auto route =
        testing::Route("r1", testing::kSelf, testing::kPeer, {"100.64.0.5/32"}, {"100.64.0.9/32"});
    route.traffic_selector.protocol = with_udp ? "udp" : "tcp";
    route.traffic_selector.destination_ports = {{53, 0}};
    return testing::Snapshot({route}, kFlowLocal);
  };
  auto service = std::make_shared<runshared::testing::FakeConnectivity>();
  service->Set(policy(true));
  auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
  ASSERT_TRUE(created.ok());
  FirewallPacketProcessor& processor = **created;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const bool inbound = t % 2 == 1;
      const plattun::Direction direction =
          inbound ? plattun::kDirectionInbound : plattun::kDirectionOutbound;
      const auto port = static_cast<std::uint16_t>(4000 + t / 2);
      while (!stop) {
        std::unique_ptr<plattun::BatchWork> work = processor.BeginTunnelBatch(direction);
        for (int i = 0; i < 16; ++i) {
          pb::Bytes bytes = inbound ? pb::IPv4(kFlowRemote, kFlowLocal, 17, pb::UDP(53, port))
                                    : pb::IPv4(kFlowLocal, kFlowRemote, 17, pb::UDP(port, 53));
          plattun::PacketContext context(direction, bytes, base::Time::Now());
          context.SetBatch(work.get());
          plattun::Disposition verdict;
          if (inbound) {
            plattun::NormalizeResult normalized = processor.NormalizeInboundTunnelPacket(context);
            verdict = normalized.continuation
                          ? normalized.continuation->ProcessInboundTunnelPacket(context)
                          : normalized.disposition;
          } else {
            verdict = processor.ProcessTunnelPacket(context);
          }
          if (verdict == plattun::DispositionContinue) ++passed;
        }
      }
    });
  }
  WithinWatchdog("snapshots beside the batches", [&] {
    for (int i = 0; i < 100; ++i) {
      processor.ApplySnapshot(base::Time::Now(), policy(i % 2 == 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& thread : threads) thread.join();
  });
  EXPECT_GT(passed.load(), 0u);
  processor.Close();
}

}  // namespace
}  // namespace cv::component::firewall
