// Two connections check each other over real sockets, select the pair and carry datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "pkg/ice/conn_lab_testing.h"
#include "pkg/transport/errors.h"

namespace cv::ice {
namespace {

TEST(ConnLabTest, TwoConnectionsComeUpAndCarryABatch) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto pair = testing::ConnLabPair::Start("iceconn");
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  const auto& p = **pair;
  ASSERT_TRUE(p.WaitUp());
  EXPECT_EQ(p.a().ActivePathInfo().endpoint, p.host_b().Endpoint().String());
  EXPECT_EQ(p.b().ActivePathInfo().endpoint, p.host_a().Endpoint().String());
  EXPECT_EQ(p.a().GetStatus(), std::make_pair(true, kCandidateTypeHost));
  const auto snapshot = p.a().DirectPathSnapshot();
  EXPECT_TRUE(snapshot.active);
  EXPECT_LT(snapshot.rtt, std::chrono::nanoseconds::max());

  const std::vector<std::uint8_t> datagram(1312, 0x04);
  const std::vector<std::span<const std::uint8_t>> batch(16, datagram);
  auto [sent, err] = p.a().WriteBatch(batch);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sent, batch.size());
  // A bound on the wait only, so that a lost datagram fails instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p.DeliveredToB() < batch.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(p.DeliveredToB(), batch.size());
}

}  // namespace
}  // namespace cv::ice
