// A node in platnet's underlay lab ("near") with two default routes to the test relay on the far
// side (198.51.100.10): its relay connection follows the route that wins, and reconnects from
// the other source when that route goes away.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "pkg/platform/platnet/underlay_lab.h"
#include "pkg/relay/relay_lab_testing.h"

namespace cv::relay::testing {
namespace {

constexpr char kSerial[] = "lab-route-node";

class RelayRouteLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(dir_.ok());
    auto built = platnet::BuildUnderlayLab("rlroute");
    ASSERT_TRUE(built.ok()) << built.error().Message();
    lab_ = std::move(*built);
    ASSERT_FALSE(MakeLabCA(dir_, "ca", {kSerial}));
    ASSERT_FALSE(WriteText(dir_.File("hosts"), "198.51.100.10 relay.lab\n"));
    auto relay = TestRelay::Start(*lab_.far, dir_);
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    node_.reset();
    relay_.reset();
  }
  // The relay's only open connection of the node: its peer address.
  std::string PeerOfOnlyConnection() {
    auto conns = relay_->ConnectionsOf(AddressOf(kSerial));
    EXPECT_TRUE(conns.ok());
    EXPECT_EQ(conns.ok() ? conns->size() : 0u, 1u);
    return conns.ok() && conns->size() == 1 ? conns->front().value("peer", "") : "";
  }

  testsupport::TempDir dir_;
  platnet::UnderlayLab lab_;
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<lab::Process> node_;
};

TEST_F(RelayRouteLabTest, ARouteSwitchReconnectsOnceFromTheNewSource) {
  auto node = StartNode(*lab_.near, dir_,
                        {.serial = kSerial, .hosts = dir_.File("hosts"), .extra = {"--manager"}});
  ASSERT_TRUE(node.ok()) << node.error().Message();
  node_ = std::move(*node);
  ExpectLine(*node_, "Relay socket to relay.lab:443 bound to underlay route: wan1 src=10.2.0.2");
  const std::size_t up = ExpectLine(*node_, "event up true");
  EXPECT_TRUE(PeerOfOnlyConnection().starts_with("10.2.0.2:"));

  ASSERT_TRUE(lab_.near->Ip("route del default via 10.2.0.1 dev wan1 metric 50").ok());
  const std::size_t changed = ExpectLine(*node_, "Underlay route to relay server", up);
  EXPECT_NE(node_->Lines()[changed].find("-> wan0 src=10.1.0.2 gw=10.1.0.1; reconnecting"),
            std::string::npos)
      << node_->Lines()[changed];
  ExpectLine(*node_, "bound to underlay route: wan0 src=10.1.0.2", changed);
  const std::size_t again = ExpectLine(*node_, "event up true", changed);
  EXPECT_TRUE(PeerOfOnlyConnection().starts_with("10.1.0.2:"));

  // Settled: one route line and one reconnect, also once the old connection's end is seen.
  ASSERT_FALSE(node_->Send("state"));
  ExpectLine(*node_, "event state Up", again);
  EXPECT_EQ(node_->CountLines("Underlay route to relay server", up), 1u) << node_->Output();
  EXPECT_EQ(node_->CountLines("Connected to relay server", up), 1u) << node_->Output();
  EXPECT_EQ(node_->CountLines("event up false", up), 1u);
}

}  // namespace
}  // namespace cv::relay::testing
