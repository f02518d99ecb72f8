#include "pkg/platform/platdiscovery/scanner.h"

#include <gtest/gtest.h>

namespace cv::platdiscovery {
namespace {

TEST(Scanner, AnswersEveryOperationAsUnsupported) {
  const Scanner scanner;
  const base::Context ctx = base::Background();
  const base::Addr target = base::ParseAddr("192.168.1.7").value();
  Binding binding;
  binding.interface_name = "lan0";
  binding.interface_index = 2;

  EXPECT_FALSE(scanner.Supported());
  EXPECT_TRUE(base::Is(scanner.Touch(ctx, target, binding), ErrDiscoveryUnsupported));
  EXPECT_TRUE(base::Is(scanner.Neighbors(ctx, binding).error(), ErrDiscoveryUnsupported));
  EXPECT_TRUE(
      base::Is(scanner.DiscoverMDNS(ctx, {target}, binding).error(), ErrDiscoveryUnsupported));
  EXPECT_EQ(ErrDiscoveryUnsupported.Message(), "network discovery is unsupported on this platform");
  const TCPProbeResult probe = scanner.ProbeTCP(ctx, target, 443, binding);
  EXPECT_EQ(probe.status, "unknown");
  EXPECT_FALSE(probe.host_positive);
  EXPECT_TRUE(scanner.LookupPTR(ctx, target, {{target, 53}}, binding).empty());
}

}  // namespace
}  // namespace cv::platdiscovery
