#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/runtime/component/firewall/established_flows_testing.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/firewall/packet_processor.h"
#include "tests/testsupport/allocations/allocations.h"

namespace cv::component::firewall {
namespace {

// Once a thread has passed a few packets, the packets of established flows cost no heap
// allocation on any path: the preparation, the bytes saved for Abort, the flow's new version and
// the inbound continuation all reuse memory.
TEST(FirewallPacketProcessorAllocations, EstablishedFlowPacketsAllocateNothing) {
  struct Case {
    const char* name;
    bool nat;
    bool inbound;
  };
  const Case cases[] = {{"outbound", false, false},
                        {"outbound translated", true, false},
                        {"inbound", false, true},
                        {"inbound translated back", true, true}};
  constexpr int kWarmUp = 4;
  constexpr int kPackets = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<runshared::testing::FakeConnectivity>();
    service->Set(testing::HTTPSPolicy(c.nat, false));
    auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    FirewallPacketProcessor& processor = **created;
    const base::Time now = base::Time::Now();
    const auto flow = testing::EstablishTCPFlow(processor, 0, c.nat, now);
    ASSERT_TRUE(flow.has_value());
    const std::vector<std::uint8_t>& original = c.inbound ? flow->inbound : flow->outbound;
    std::vector<std::uint8_t> bytes = original;
    const auto send = [&] {
      bytes = original;  // translation rewrites the packet; same size, so no allocation
      return c.inbound ? testing::SendInboundPacket(processor, bytes, now)
                       : testing::SendOutboundPacket(processor, bytes, now);
    };
    for (int i = 0; i < kWarmUp; ++i) ASSERT_EQ(send(), plattun::DispositionContinue);
    const std::uint64_t established_before =
        processor.Counters().allowed_established_related_packets;

    int passed = 0;
    std::uint64_t counted = 0;
    {
      allocations::Counter counter;
      for (int i = 0; i < kPackets; ++i) passed += send() == plattun::DispositionContinue ? 1 : 0;
      counted = counter.Count();
    }
    EXPECT_EQ(passed, kPackets);
    EXPECT_EQ(processor.Counters().allowed_established_related_packets,
              established_before + kPackets);
    if (allocations::kCounted) {
      EXPECT_EQ(counted, 0u);
    }
    processor.Close();
  }
}

}  // namespace
}  // namespace cv::component::firewall
