// The engine as the processor of the packet-processing tunnel device, beside a stand-in for the
// in-tunnel stack: what reaches the engine's side, what reaches the host, and what the firewall
// never sees.
#include <gtest/gtest.h>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"
#include "pkg/platform/platfw/tcp_testing.h"
#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/platform/plattun/packet_processing_device.h"

namespace cv::platfw {
namespace {

namespace pb = platpacket::testing;
using plattun::testing::Batch;
using plattun::testing::CallLog;
using plattun::testing::FakeEndpoint;
using plattun::testing::MemoryDevice;
using plattun::testing::WriteBatch;
using testing::MakeRule;
using testing::ToPort;

constexpr std::size_t kOffset = 16;
const base::Addr kStackAddress = base::MustParseAddr("100.64.0.53");

pb::Bytes SYN(std::string_view src, std::string_view dst, std::uint16_t port) {
  const pb::Bytes mss{2, 4, 0x05, 0xB4};  // 1460
  return pb::IPv4(src, dst, 6, pb::TCP(40000, port, platpacket::kTCPFlagSYN, {}, mss));
}

class EngineTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_->ReplaceRules({MakeRule("100.64.0.1/32", "100.64.0.2/32", ToPort(6, 443)),
                           MakeRule("100.64.0.2/32", "100.64.0.1/32", ToPort(6, 22))});
    base::Result<std::shared_ptr<plattun::TunnelDevice>> device =
        plattun::WrapTunnelDeviceWithLocalPacketEndpoints(inner_, {engine_}, {stack_});
    ASSERT_TRUE(device.ok()) << device.error().Message();
    device_ = *device;
  }
  void TearDown() override {
    if (device_) {
      EXPECT_FALSE(device_->Close());
    }
  }

  // The next packet the engine reads from the device.
  pb::Bytes ReadOne() {
    Batch batch(1, 2048);
    const plattun::BatchResult result = device_->Read(batch.bufs, batch.sizes, kOffset);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.count, 1u);
    return batch.Packet(0, kOffset);
  }

  std::shared_ptr<Engine> engine_ = NewEngine({WithTunnelMTU(1280)});
  std::shared_ptr<MemoryDevice> inner_ = std::make_shared<MemoryDevice>();
  CallLog calls_;
  // Takes the packets addressed to its own address, like the in-tunnel stack.
  std::shared_ptr<FakeEndpoint> stack_ =
      std::make_shared<FakeEndpoint>("stack", calls_, [](std::span<const std::uint8_t> packet) {
        const base::Result<platpacket::Packet> parsed = platpacket::ParsePacket(packet);
        return parsed.ok() && parsed->dst == kStackAddress ? plattun::DispositionConsumed
                                                           : plattun::DispositionContinue;
      });
  std::shared_ptr<plattun::TunnelDevice> device_;
};

TEST_F(EngineTunnelTest, OutboundSYNPassesClampedAndDeniedOneNeverArrives) {
  inner_->Feed(SYN("100.64.0.1", "100.64.0.2", 80));
  inner_->Feed(SYN("100.64.0.1", "100.64.0.2", 443));
  const pb::Bytes read = ReadOne();
  const base::Result<platpacket::Packet> packet = platpacket::ParsePacket(read);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(packet->dst_port, 443) << "port 80 was dropped";
  EXPECT_EQ(testing::MSSOption(*packet), 1240);
  EXPECT_TRUE(testing::TCPChecksumValid(*packet));
  EXPECT_EQ(engine_->Counters(),
            (Counters{.allowed_new_flow_packets = 1, .dropped_default_deny_packets = 1}));
}

TEST_F(EngineTunnelTest, InboundPacketsAreJudgedAndNeverClamped) {
  const pb::Bytes ssh = SYN("100.64.0.2", "100.64.0.1", 22);
  WriteBatch batch({SYN("100.64.0.2", "100.64.0.1", 443), ssh}, kOffset);
  const plattun::BatchResult result = device_->Write(batch.bufs, kOffset);
  EXPECT_FALSE(result.error);
  const std::vector<pb::Bytes> written = inner_->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], ssh) << "allowed and left as it was";
  EXPECT_EQ(engine_->Counters().dropped_default_deny_packets, 1u);
}

TEST_F(EngineTunnelTest, TheStackPassesByTheFirewall) {
  // Addressed to the stack: consumed before any processor; no rule would allow it.
  inner_->Feed(SYN("100.64.0.1", kStackAddress.String(), 53));
  inner_->Feed(SYN("100.64.0.1", "100.64.0.2", 443));
  EXPECT_EQ(platpacket::ParsePacket(ReadOne())->dst_port, 443);

  // What the stack injects goes out unjudged, to the host and to the engine alike.
  const pb::Bytes reply = SYN(kStackAddress.String(), "100.64.0.1", 40000);
  EXPECT_FALSE(stack_->InjectTunnelPacket(plattun::kDirectionInbound, reply));
  EXPECT_FALSE(stack_->InjectTunnelPacket(plattun::kDirectionOutbound, reply));
  EXPECT_EQ(ReadOne(), reply);
  EXPECT_EQ(inner_->Written(), std::vector<pb::Bytes>{reply});
  EXPECT_EQ(engine_->Counters(), (Counters{.allowed_new_flow_packets = 1}));
}

}  // namespace
}  // namespace cv::platfw
