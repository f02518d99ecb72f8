#include "pkg/platform/platmasq/manager.h"

#include <gtest/gtest.h>

namespace cv::platmasq {
namespace {

TEST(NoopManagerTest, ValidatesAndAppliesNothing) {
  const std::shared_ptr<Manager> manager = NewNoopManager();
  const base::Context ctx = base::Background();
  const base::Prefix tunnel = base::MustParsePrefix("100.64.0.7/10");

  EXPECT_FALSE(manager->ClearActiveTunnel(ctx));
  EXPECT_FALSE(manager->SetRules(
      ctx, {{{}, base::MustParsePrefix("192.168.0.0/24"), std::string(kNATSideDestination)}}));
  EXPECT_FALSE(manager->SetActiveTunnel(ctx, "corva0", tunnel));
  EXPECT_TRUE(manager->AppliedRules().empty());
  EXPECT_FALSE(manager->Reset(ctx));

  EXPECT_EQ(manager->SetActiveTunnel(ctx, "", tunnel).Message(),
            "tunnel name and address are required");
  EXPECT_EQ(manager->SetActiveTunnel(ctx, "corva0", {}).Message(),
            "tunnel name and address are required");
  EXPECT_EQ(manager->SetRules(ctx, {{{}, {}, std::string(kNATSideDestination)}}).Message(),
            "invalid masquerading rule destination: invalid Prefix");
  EXPECT_FALSE(manager->SetRules(ctx, {}));
}

}  // namespace
}  // namespace cv::platmasq
