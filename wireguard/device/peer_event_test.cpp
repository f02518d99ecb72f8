#include "wireguard/device/peer_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wireguard/device/control_test_util.h"

namespace cv::wireguard::device {
namespace {

using control_testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PeerEventTypeTest, Text) {
  EXPECT_EQ(String(PeerEventType::kUp), "up");
  EXPECT_EQ(String(PeerEventType::kDown), "down");
  EXPECT_EQ(String(static_cast<PeerEventType>(7)), "unknown");
}

TEST(EmitPeerEventTest, QueuesAndLogs) {
  CapturedLog log;
  PeerEventQueue queue(kPeerEventQueueSize);
  PeerEvent event;
  event.key[0] = 9;
  event.type = PeerEventType::kDown;
  EXPECT_TRUE(EmitPeerEvent(&queue, log.logger(), "peer(AAAA…BBBB)", event));
  EXPECT_THAT(log.Lines(), ElementsAre("verbose: peer(AAAA…BBBB) - Link is down"));
  std::optional<PeerEvent> got = queue.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, event.key);
  EXPECT_EQ(got->type, PeerEventType::kDown);
}

TEST(EmitPeerEventTest, FullQueueDropsTheNewestEvent) {
  CapturedLog log;
  PeerEventQueue queue(kPeerEventQueueSize);
  for (std::size_t i = 0; i < kPeerEventQueueSize; ++i) {
    PeerEvent event;
    event.type = i % 2 == 0 ? PeerEventType::kUp : PeerEventType::kDown;
    ASSERT_TRUE(EmitPeerEvent(&queue, log.logger(), "p", event));
  }
  EXPECT_FALSE(EmitPeerEvent(&queue, log.logger(), "p", PeerEvent{}));
  EXPECT_EQ(queue.Size(), kPeerEventQueueSize);
  EXPECT_EQ(log.Lines().back(), "error: p - Dropping peer event: channel full");
  EXPECT_EQ(queue.TryRecv()->type, PeerEventType::kUp);  // the oldest stays first
}

TEST(EmitPeerEventTest, NoQueueDoesNothing) {
  CapturedLog log;
  EXPECT_FALSE(EmitPeerEvent(nullptr, log.logger(), "p", PeerEvent{}));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace cv::wireguard::device
