#include "pkg/relay/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "pkg/relay/relay_fakes_testing.h"

namespace cv::relay {
namespace {

TEST(ProbeTest, ADialledSocketThatCannotBeTakenOverIsTheRegionsError) {
  Region region;
  region.id = "r";
  Zone zone;
  zone.id = "r-z";
  zone.servers.push_back(Server{"127.0.0.1:9", "", "", "r", "r-z"});
  region.zones.push_back(zone);
  const std::vector<RegionMeasurement> out = ProbeRegions(
      base::Background(),
      {.serial = "node-a", .node_certificate = nullptr, .user_agent = "corvad-test"}, {region},
      std::chrono::seconds(5), std::make_shared<testing::UnopenedSocketManager>());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].region_id, "r");
  EXPECT_FALSE(out[0].is_reachable);
  EXPECT_EQ(out[0].error,
            "127.0.0.1:9: request failed: https://127.0.0.1:9/relay/v1/health: taking over the "
            "dialled socket: Bad file descriptor");
}

}  // namespace
}  // namespace cv::relay
