// Underlay route selection in a namespace agrees with the kernel's own choice.
#include <gtest/gtest.h>

#include "base/json.h"
#include "pkg/platform/platnet/generic_provider.h"
#include "pkg/platform/platnet/provider.h"
#include "pkg/platform/platnet/underlay_lab.h"

namespace cv::platnet {
namespace {

std::string Text(const base::Json& json, std::string_view key) {
  return json.contains(key) ? json[std::string(key)].get<std::string>() : "invalid IP";
}

TEST(UnderlayRouteLabTest, RouteToPicksLongestPrefixThenLowestMetricLikeIpRouteGet) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  base::Result<UnderlayLab> lab = BuildUnderlayLab("route");
  ASSERT_TRUE(lab.ok()) << lab.error().Message();

  struct Case {
    std::string name;
    std::string destination;
    std::string want_interface;
    std::string want_gateway;
  };
  const Case cases[] = {
      {"default with the lower metric", "8.8.8.8", "wan1", "10.2.0.1"},
      {"the /12 over both defaults", "172.20.1.1", "lan0", "192.168.5.1"},
      {"the /24 over the /12, lower metric of two", "172.16.4.9", "wan0", "10.1.0.1"},
      {"on-link", "10.1.0.77", "wan0", "invalid IP"},
      {"on-link lan", "192.168.5.9", "lan0", "invalid IP"},
      {"IPv6 default", "2001:db8:ff::1", "wan0", "2001:db8:1::1"},
      {"IPv6 on-link", "2001:db8:1::99", "wan0", "invalid IP"},
  };
  std::vector<base::Addr> destinations;
  for (const Case& c : cases) destinations.push_back(base::MustParseAddr(c.destination));

  std::vector<base::Result<RouteDecision>> single;
  std::vector<base::Result<RouteDecision>> kernel_lookup;
  RouteResults batch;
  base::Error entered = lab->near->Run([&] {
    // The generic provider without a table lookup of its own asks the kernel for each route.
    GenericProvider fallback(base::MustParseAddr("1.1.1.1"), nullptr, nullptr,
                             std::make_shared<const HostOps>(DefaultHostOps()));
    for (const base::Addr& destination : destinations) {
      kernel_lookup.push_back(fallback.RouteTo(base::Background(), destination));
    }
    std::shared_ptr<Provider> provider = NewWindowsProvider(DefaultConfig());
    for (const base::Addr& destination : destinations) {
      single.push_back(provider->RouteTo(base::Background(), destination));
    }
    batch = provider->RouteToMultiple(base::Background(), destinations);
  });
  ASSERT_FALSE(entered) << entered.Message();
  ASSERT_EQ(batch.decisions.size(), std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(single[i].ok()) << single[i].error().Message();
    const RouteDecision& got = *single[i];
    EXPECT_EQ(got.target, destinations[i]);
    EXPECT_EQ(got.interface_name, c.want_interface);
    EXPECT_EQ(got.gateway.String(), c.want_gateway);
    EXPECT_FALSE(batch.errors[i]) << batch.errors[i].Message();
    EXPECT_EQ(batch.decisions[i], got);

    base::Result<base::Json> kernel = lab->near->IpJson("route get " + c.destination);
    ASSERT_TRUE(kernel.ok()) << kernel.error().Message();
    const base::Json& route = (*kernel)[0];
    EXPECT_EQ(got.interface_name, Text(route, "dev"));
    EXPECT_EQ(got.gateway.String(), Text(route, "gateway"));
    EXPECT_EQ(got.source_address.String(), Text(route, "prefsrc"));

    ASSERT_TRUE(kernel_lookup[i].ok()) << kernel_lookup[i].error().Message();
    EXPECT_EQ(*kernel_lookup[i], got);
  }
}

}  // namespace
}  // namespace cv::platnet
