// The send path's padding, staging, handshake pacing and keepalives.
#include <gtest/gtest.h>

#include "wireguard/device/engine_testing.h"
#include "wireguard/device/padding.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Engine;
using testing_util::EnginePair;
using testing_util::MustNewPrivateKey;
using testing_util::WaitFor;

TEST(PaddingTest, PadsToSixteenWithinTheMTU) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t mtu;
    std::size_t want;
  };
  const Case cases[] = {
      {"larger than the MTU, last unit aligned", 1500, 1420, 0},
      {"to the next multiple", 1401, 1420, 7},
      {"capped at the MTU", 1415, 1420, 5},
      {"exactly the MTU", 1420, 1420, 0},
      {"no MTU", 100, 0, 12},
      {"empty", 0, 1420, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalculatePaddingSize(c.size, c.mtu), c.want);
  }
}

TEST(SendTest, StagingDropsTheOldestBatchWhenFull) {
  EnginePair pair;
  Device& device = *pair.a.device;
  Peer& peer = *pair.a.peer;
  std::vector<QueueOutboundElementsContainer*> staged;
  for (std::size_t i = 0; i <= kQueueStagedSize; ++i) {
    auto* container = device.pool->GetOutboundElementsContainer();
    container->elems.push_back(device.NewOutboundElement());
    staged.push_back(container);
    peer.StagePackets(container);
  }
  EXPECT_EQ(peer.queue.staged->Size(), kQueueStagedSize);
  EXPECT_EQ(device.dropped.load(), 1u);  // the oldest batch's one packet
  auto oldest = peer.queue.staged->TryRecv();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(*oldest, staged[1]);
  device.pool->PutOutboundBatch(*oldest);
}

TEST(SendTest, OneInitiationPerRekeyTimeout) {
  EnginePair pair;
  Peer& peer = *pair.a.peer;
  EXPECT_TRUE(peer.SendHandshakeInitiation(false).ok());
  EXPECT_TRUE(peer.SendHandshakeInitiation(false).ok());
  const auto lines = pair.a.log.Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), peer.String() + " - Sending handshake initiation"), 1);
  // The one that left is answered: a session follows.
  EXPECT_TRUE(WaitFor([&] { return peer.keypairs.Current() != nullptr; }));
}

TEST(SendTest, KeepaliveIsThirtyTwoBytesAndNotData) {
  EnginePair pair;
  ASSERT_TRUE(pair.AToB({1}).has_value());
  Peer& peer = *pair.a.peer;
  ASSERT_TRUE(WaitFor([&] { return !peer.timers.send_keepalive->IsPending(); }));
  peer.timers.new_handshake->Del();
  const std::uint64_t before = peer.tx_bytes.load();
  peer.SendKeepalive();
  ASSERT_TRUE(WaitFor([&] { return peer.tx_bytes.load() == before + kMessageTransportSize; }));
  EXPECT_FALSE(peer.timers.new_handshake->IsPending());  // a keepalive is no data
  EXPECT_TRUE(WaitFor(
      [&] { return pair.b.HasLine(pair.b.peer->String() + " - Receiving keepalive packet"); }));
  EXPECT_FALSE(pair.b.tun->Written(std::chrono::milliseconds(50)).has_value());
}

}  // namespace
}  // namespace cv::wireguard::device
