// The route manager over rtnetlink in a network namespace with a TUN device as the tunnel and a
// veth end as the underlay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platform/platrt/route_fakes_testing.h"
#include "pkg/platform/platrt/route_manager.h"
#include "tests/lab/command.h"
#include "tests/lab/netns.h"

namespace cv::platrt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Prefix kTunnelAddress = base::MustParsePrefix("100.64.0.1/10");

class RouteManagerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = lab::Netns::Create("platrt");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_FALSE(AddTunnel());
    // The underlay: one end of a veth pair (this kernel has no dummy interfaces).
    base::Error underlay = ns_->AddVeth("wan0", *ns_, "wan0p");
    if (!underlay) underlay = ns_->IpBatch({"addr add 192.0.2.10/24 dev wan0"});
    ASSERT_FALSE(underlay) << underlay.Message();
    // What the network manager would answer for every underlay destination.
    router_->fallback = {
        {}, "wan0", base::MustParseAddr("192.0.2.10"), base::MustParseAddr("192.0.2.1")};
    manager_->SetUnderlayRouter(router_);
  }

  // The tunnel adapter, as the tunnel component leaves it: up, with its address.
  base::Error AddTunnel() const {
    return ns_->IpBatch(
        {"tuntap add mode tun name tun0", "link set tun0 up", "addr add 100.64.0.1/10 dev tun0"});
  }

  // The routes the manager made (protocol static), both families, without the carrier flag.
  std::vector<std::string> StaticRoutes() const {
    std::vector<std::string> routes;
    for (const char* family : {"-4", "-6"}) {
      base::Result<std::string> out = ns_->Ip({family, "route", "show", "proto", "static"});
      if (!out.ok()) {
        routes.push_back(out.error().Message());
        continue;
      }
      std::size_t start = 0;
      while (start < out->size()) {
        std::size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        std::string text;
        for (const std::string& word : lab::SplitWords(out->substr(start, end - start))) {
          if (word == "linkdown" || word == "pref" || word == "medium") continue;
          text += (text.empty() ? "" : " ") + word;
        }
        if (!text.empty()) routes.push_back(text);
        start = end + 1;
      }
    }
    return routes;
  }

  // Runs fn inside the namespace, where the manager's netlink sockets must be opened.
  void InNamespace(const std::function<void()>& fn) {
    base::Error ran = ns_->Run(fn);
    ASSERT_FALSE(ran) << ran.Message();
  }

  std::unique_ptr<lab::Netns> ns_;
  std::shared_ptr<test::FakeUnderlayRouter> router_ = std::make_shared<test::FakeUnderlayRouter>();
  std::shared_ptr<Manager> manager_ = NewManager(NewHostRouteApplier());
};

TEST_F(RouteManagerLabTest, AppliesIncludedAndLeasedRoutesAndClearsThem) {
  // Someone else's route that equals a wanted one counts as applied.
  ASSERT_TRUE(
      ns_->Ip("route add 172.16.0.0/12 via 100.64.0.3 dev tun0 metric 2 proto static onlink").ok());
  std::shared_ptr<platnet::ExcludedRouteLease> lease;
  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")},
         {base::MustParsePrefix("172.16.0.0/12"), base::MustParseAddr("100.64.0.3")},
         {base::MustParsePrefix("fd00::/8"), base::MustParseAddr("fd7a::2")}}));
    ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
    auto acquired =
        manager_->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
    ASSERT_TRUE(acquired.ok()) << acquired.error().Message();
    lease = *acquired;
  });
  EXPECT_THAT(StaticRoutes(), ElementsAre("10.0.0.0/8 via 100.64.0.2 dev tun0 metric 2 onlink",
                                          "172.16.0.0/12 via 100.64.0.3 dev tun0 metric 2 onlink",
                                          "203.0.113.7 via 192.0.2.1 dev wan0 metric 1",
                                          "fd00::/8 via fd7a::2 dev tun0 metric 2 onlink"));

  // A route already gone counts as removed.
  ASSERT_TRUE(ns_->Ip("route del 172.16.0.0/12 via 100.64.0.3 dev tun0 metric 2").ok());
  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")}}));
    ASSERT_FALSE(lease->Release(base::Background()));
  });
  EXPECT_THAT(StaticRoutes(), ElementsAre("10.0.0.0/8 via 100.64.0.2 dev tun0 metric 2 onlink"));

  InNamespace([&] { ASSERT_FALSE(manager_->ClearActiveTunnel(base::Background())); });
  EXPECT_THAT(StaticRoutes(), IsEmpty());
}

TEST_F(RouteManagerLabTest, AFailedClearIsFinishedByTheNextStart) {
  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")}}));
    ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  });
  // The adapter goes away before routing has cleaned up.
  ASSERT_TRUE(ns_->Ip("link del tun0").ok());
  InNamespace([&] {
    EXPECT_EQ(manager_->ClearActiveTunnel(base::Background()).Message(),
              R"(resolving tunnel interface "tun0": interface "tun0" does not exist)");
    EXPECT_EQ(manager_->GetRoutes().included.size(), 1u);
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")},
         {base::MustParsePrefix("192.168.7.0/24"), base::MustParseAddr("100.64.0.2")}}));
  });
  ASSERT_FALSE(AddTunnel());
  EXPECT_THAT(StaticRoutes(), IsEmpty());  // deferred while the cleanup is pending

  InNamespace(
      [&] { ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress)); });
  EXPECT_THAT(StaticRoutes(),
              ElementsAre("10.0.0.0/8 via 100.64.0.2 dev tun0 metric 2 onlink",
                          "192.168.7.0/24 via 100.64.0.2 dev tun0 metric 2 onlink"));
  InNamespace([&] { ASSERT_FALSE(manager_->ClearActiveTunnel(base::Background())); });
  EXPECT_THAT(StaticRoutes(), IsEmpty());
}

}  // namespace
}  // namespace cv::platrt
