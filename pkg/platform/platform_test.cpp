#include "pkg/platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platdns/logger.h"
#include "pkg/platform/platmasq/logger.h"
#include "pkg/platform/platnet/logger.h"
#include "pkg/platform/platrt/logger.h"

namespace cv::platform {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Init touches nothing on the host: it only creates the managers (the network manager is not
// started, the DNS manager only looks for its applier).
TEST(Init, FillsTheSlotsOnceAndInstallsThePackageLoggers) {
  logging::test::LogCapture capture;
  capture.Init();
  EXPECT_FALSE(RouteManager());
  EXPECT_FALSE(NetworkManager());
  EXPECT_FALSE(TunnelManager());
  EXPECT_FALSE(MasqueradingManager());
  EXPECT_FALSE(DNSManager());

  int applied = 0;
  Init({nullptr, [&](Config& config) {
          ++applied;
          config.networking.refresh_interval = std::chrono::seconds(30);
        }});
  EXPECT_EQ(applied, 1);
  const auto route = RouteManager();
  ASSERT_TRUE(route);
  ASSERT_TRUE(NetworkManager());
  ASSERT_TRUE(TunnelManager());
  ASSERT_TRUE(MasqueradingManager());
  ASSERT_TRUE(DNSManager());
  EXPECT_THAT(route->GetRoutes().included, ::testing::IsEmpty());

  Init({[&](Config&) { ++applied; }});  // once only
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(RouteManager(), route);

  platnet::PackageLogger().Info("from platnet");
  platmasq::Log().Info("from platmasq");
  platrt::Log().Info("from platrt");
  platdns::Log().Info("from platdns");
  const std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
  ASSERT_EQ(lines.size(), 4u) << capture.Console();
  EXPECT_THAT(lines[0], StartsWith("INFO  | Underlay"));
  EXPECT_THAT(lines[0], EndsWith("| from platnet"));
  EXPECT_THAT(lines[1], StartsWith("INFO  | Masq"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("| Platform"));
  EXPECT_THAT(lines[2], StartsWith("INFO  | Routing"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("| Platform"));
  EXPECT_THAT(lines[3], StartsWith("INFO  | DNS"));
}

}  // namespace
}  // namespace cv::platform
