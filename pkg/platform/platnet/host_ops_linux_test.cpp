// Reads of the host's own tables (nothing is changed); the lab tests compare them with `ip`.
#include <gtest/gtest.h>

#include "pkg/platform/platnet/generic_provider.h"
#include "pkg/platform/platnet/host_ops.h"

namespace cv::platnet {
namespace {

TEST(LinuxHostOpsTest, ListsLoopbackAndReadsTables) {
  HostOps ops = DefaultHostOps();
  base::Result<std::vector<HostInterface>> interfaces = ops.list_interfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().Message();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                         [](const HostInterface& host) { return host.flags.loopback; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_TRUE(lo->hardware_addr.empty()) << "an all-zero address is none";

  EXPECT_TRUE(ops.read_route_table().ok());
  EXPECT_TRUE(ops.discover_gateways().ok());
  base::Result<std::map<std::string, HostCounters>> counters = ops.read_counters();
  ASSERT_TRUE(counters.ok()) << counters.error().Message();
  EXPECT_TRUE(counters->contains(lo->name));
  ops.refresh_neighbors();
  EXPECT_EQ(ops.lookup_neighbor("192.0.2.254"), "");
  EXPECT_FALSE(ops.lookup_route(std::vector<std::uint8_t>{1, 2, 3}).ok());
}

TEST(LinuxHostOpsTest, ChangeRegistrationsCancel) {
  HostOps ops = DefaultHostOps();
  for (const NotifyChangesFunc& notify : {ops.notify_address_changes, ops.notify_route_changes}) {
    base::Result<ChangeRegistration> registration = notify([] {});
    ASSERT_TRUE(registration.ok()) << registration.error().Message();
    (*registration)();
    (*registration)();
  }
}

}  // namespace
}  // namespace cv::platnet
