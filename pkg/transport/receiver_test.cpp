#include "pkg/transport/receiver.h"

#include <gtest/gtest.h>

namespace cv::transport {
namespace {

base::Error Ignore(std::span<RoutedPacket>) { return base::Error(); }

TEST(ReceiverTest, NormalizeFillsTheReceiverIdentity) {
  PacketBatchReceiver receiver = Ignore;
  PacketBatchReceiver other = Ignore;

  ReceiverRegistration first{receiver, 0};
  ReceiverRegistration copy{receiver, 0};
  ReceiverRegistration separate{other, 0};
  first.Normalize();
  copy.Normalize();
  separate.Normalize();
  EXPECT_NE(first.receiver_id, 0u);
  EXPECT_EQ(first.receiver_id, copy.receiver_id);      // the same receiver
  EXPECT_NE(first.receiver_id, separate.receiver_id);  // made separately, as for two peers

  ReceiverRegistration given{receiver, 42};
  given.Normalize();
  EXPECT_EQ(given.receiver_id, 42u);

  ReceiverRegistration without;
  without.Normalize();
  EXPECT_EQ(without.receiver_id, 0u);

  ReceiverRegistration empty_function{PacketBatchReceiver::Function(), 0};
  empty_function.Normalize();
  EXPECT_FALSE(empty_function.receiver);
  EXPECT_EQ(empty_function.receiver_id, 0u);
}

}  // namespace
}  // namespace cv::transport
