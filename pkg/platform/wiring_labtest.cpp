// Platform wiring in a network namespace: the host's own route manager and network manager,
// a TUN device as the tunnel, and an interface whose local network covers an included route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/wiring.h"
#include "tests/lab/command.h"
#include "tests/lab/netns.h"

namespace cv::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WiringLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = lab::Netns::Create("platform");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    // lan0 stands for the host's LAN (this kernel has no dummy interfaces: a veth end).
    base::Error setup = ns_->AddVeth("lan0", *ns_, "lan0p");
    if (!setup) {
      setup = ns_->IpBatch(
          {"tuntap add mode tun name tun0", "link set tun0 up", "addr add 100.64.0.1/10 dev tun0"});
    }
    ASSERT_FALSE(setup) << setup.Message();
  }

  std::vector<std::string> IncludedRoutes() const {
    base::Result<std::string> out = ns_->Ip("route show proto static dev tun0");
    if (!out.ok()) return {out.error().Message()};
    std::vector<std::string> destinations;
    for (std::size_t start = 0; start < out->size();) {
      std::size_t end = out->find('\n', start);
      if (end == std::string::npos) end = out->size();
      const std::vector<std::string> words = lab::SplitWords(out->substr(start, end - start));
      if (!words.empty()) destinations.push_back(words[0]);
      start = end + 1;
    }
    return destinations;
  }

  // Waits up to 10 s for the included routes to become want.
  bool IncludedRoutesBecome(const std::vector<std::string>& want) const {
    for (int i = 0; i < 200; ++i) {
      if (IncludedRoutes() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<lab::Netns> ns_;
};

TEST_F(WiringLabTest, ALocalNetworkWithholdsTheIncludedRouteItCovers) {
  Managers managers;
  RoutingWiring wiring;
  base::Error ran = ns_->Run([&] {
    platnet::Config networking = platnet::DefaultConfig();
    networking.notification_debounce = std::chrono::milliseconds(20);
    managers = CreateManagers(networking, HostDefaults());
    wiring.Wire(managers.route, managers.network);
    ASSERT_FALSE(managers.network->Start(base::Background()));
    ASSERT_FALSE(managers.route->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("192.168.1.0/24"), base::MustParseAddr("100.64.0.2")},
         {base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")}}));
    ASSERT_FALSE(managers.route->SetActiveTunnel(base::Background(), "tun0",
                                                 base::MustParsePrefix("100.64.0.1/10")));
  });
  ASSERT_FALSE(ran) << ran.Message();
  EXPECT_TRUE(IncludedRoutesBecome({"10.0.0.0/8", "192.168.1.0/24"}));

  ASSERT_TRUE(ns_->Ip("addr add 192.168.1.20/24 dev lan0").ok());
  EXPECT_TRUE(IncludedRoutesBecome({"10.0.0.0/8"})) << ::testing::PrintToString(IncludedRoutes());

  ASSERT_TRUE(ns_->Ip("addr del 192.168.1.20/24 dev lan0").ok());
  EXPECT_TRUE(IncludedRoutesBecome({"10.0.0.0/8", "192.168.1.0/24"}))
      << ::testing::PrintToString(IncludedRoutes());

  ran = ns_->Run([&] {
    EXPECT_FALSE(managers.route->ClearActiveTunnel(base::Background()));
    wiring.Wire(nullptr, nullptr);
    managers.network->Stop();
  });
  ASSERT_FALSE(ran) << ran.Message();
  EXPECT_THAT(IncludedRoutes(), IsEmpty());
}

}  // namespace
}  // namespace cv::platform
