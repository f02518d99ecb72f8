#include "wireguard/device/element.h"

#include <gtest/gtest.h>

#include "wireguard/device/element_test_util.h"
#include "wireguard/device/pool.h"

namespace cv::wireguard::device {
namespace {

using testing_util::CountingPacket;

TEST(ReleasePacketTest, BorrowedPacketIsReleasedOnce) {
  Pools pools(8);
  CountingPacket borrowed;
  QueueInboundElement element;
  element.borrowed_packet = &borrowed;
  element.packet = borrowed.Bytes();
  element.ReleasePacket(pools);
  element.ReleasePacket(pools);
  EXPECT_EQ(borrowed.releases(), 1);
  EXPECT_EQ(element.borrowed_packet, nullptr);
  EXPECT_TRUE(element.packet.empty());
}

TEST(ReleasePacketTest, PoolBufferGoesBackOnce) {
  Pools pools(8);
  QueueInboundElement element;
  element.buffer = pools.GetMessageBuffer();
  element.packet = std::span(*element.buffer).first(100);
  EXPECT_EQ(pools.GetStats().outstanding, 1u);
  element.ReleasePacket(pools);
  element.ReleasePacket(pools);
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
  EXPECT_EQ(element.buffer, nullptr);
  // Put back exactly once: two Gets now give two different buffers.
  MessageBuffer* first = pools.GetMessageBuffer();
  MessageBuffer* second = pools.GetMessageBuffer();
  EXPECT_NE(first, second);
  pools.PutMessageBuffer(first);
  pools.PutMessageBuffer(second);
}

TEST(ReleasePacketTest, HandshakeElementAlsoForgetsItsEndpoint) {
  Pools pools(8);
  CountingPacket borrowed;
  QueueHandshakeElement element;
  element.borrowed_packet = &borrowed;
  element.packet = borrowed.Bytes();
  element.endpoint = std::make_shared<testing_util::NamedEndpoint>("peer");
  element.ReleasePacket(pools);
  element.ReleasePacket(pools);
  EXPECT_EQ(borrowed.releases(), 1);
  EXPECT_EQ(element.endpoint, nullptr);
  EXPECT_TRUE(element.packet.empty());
}

}  // namespace
}  // namespace cv::wireguard::device
