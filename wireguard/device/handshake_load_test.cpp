#include "wireguard/device/handshake_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::wireguard::device {
namespace {

TEST(HandshakeLoadTest, LoadLastsASecondAfterTheQueueWasLong) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kStart = 1'700'000'000 * kSecond;
  struct Case {
    std::string name;
    std::size_t queued;
    std::int64_t now;
    bool want;
  };
  // One load gate through the steps, in order.
  const std::vector<Case> steps = {
      {"a short queue on a fresh gate", kQueueHandshakeLoadLimit - 1, kStart, false},
      {"the queue at its limit", kQueueHandshakeLoadLimit, kStart, true},
      {"an empty queue just after", 0, kStart + kSecond - 1, true},
      {"an empty queue a second after", 0, kStart + kSecond, false},
      {"long again later", kQueueHandshakeLoadLimit + 5, kStart + 10 * kSecond, true},
      {"the second counts from the latest long queue", 0, kStart + 11 * kSecond - 1, true},
      {"and ends with it", 0, kStart + 11 * kSecond, false},
  };
  HandshakeLoad load;
  for (const Case& c : steps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load.UnderLoad(c.queued, c.now), c.want);
  }
}

}  // namespace
}  // namespace cv::wireguard::device
