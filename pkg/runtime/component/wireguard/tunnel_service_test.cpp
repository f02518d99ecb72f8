#include "pkg/runtime/component/wireguard/tunnel_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"

namespace cv::component::wireguard {
namespace {

const base::Prefix kAddress = base::MustParsePrefix("100.64.0.7/10");

TEST(TunnelServiceTest, ChangesRaiseTheGenerationOnceAndCoalesceInTheQueue) {
  auto clock = std::make_shared<base::ManualClock>();
  TunnelServiceImpl service(clock);
  EXPECT_EQ(service.GetTunnelSnapshot().state, "down");
  auto [initial_id, initial] = service.Subscribe(true);
  EXPECT_EQ(initial->Size(), 1u);
  auto [id, events] = service.Subscribe(false);
  EXPECT_EQ(events->Size(), 0u);
  EXPECT_EQ(id, initial_id + 1);

  clock->Advance(std::chrono::seconds(1));
  service.SetState("up", "corva0", kAddress, "");
  service.SetState("up", "corva0", kAddress, "");
  EXPECT_EQ(service.GetTunnelSnapshot().generation, 1u);
  EXPECT_EQ(service.GetTunnelSnapshot().updated_at, clock->Now());
  service.SetState("failed", "corva0", kAddress, "boom");
  EXPECT_EQ(events->Size(), 1u);  // two changes, one event
  EXPECT_EQ(service.GetTunnelSnapshot().last_error, "boom");
  EXPECT_EQ(service.GetTunnelSnapshot().generation, 2u);
}

TEST(TunnelServiceTest, UnsubscribeAndCloseCloseQueuesOnce) {
  TunnelServiceImpl service;
  auto [id, events] = service.Subscribe(false);
  service.Unsubscribe(id);
  EXPECT_TRUE(events->Closed());
  service.Unsubscribe(id);  // nothing the second time

  auto [kept_id, kept] = service.Subscribe(false);
  service.Close();
  EXPECT_TRUE(kept->Closed());
  auto [late_id, late] = service.Subscribe(true);
  EXPECT_EQ(late_id, kept_id + 1);
  EXPECT_TRUE(late->Closed());
  service.SetState("up", "corva0", kAddress, "");
  EXPECT_EQ(service.GetTunnelSnapshot().generation, 0u);
  EXPECT_EQ(service.GetTunnelSnapshot().state, "down");
}

TEST(TunnelServiceTest, PeerConfigurationsFromState) {
  struct Case {
    std::string name;
    msg::TunnelPeer peer;
    bool listed;
    std::string address;
    std::string online;
  };
  auto peer = [](std::string serial, bool up, msg::NullableList<std::string> allowed) {
    msg::TunnelPeer p;
    p.serial = std::move(serial);
    p.name = "n";
    p.is_up = up;
    p.allowed_ips = std::move(allowed);
    return p;
  };
  const std::vector<Case> cases = {
      {"down peer is offline", peer("a", false, std::vector<std::string>{"10.1.2.3/32"}), true,
       "10.1.2.3", "offline"},
      {"bare first address", peer("b", true, std::vector<std::string>{"10.1.2.4"}), true,
       "10.1.2.4", "online"},
      {"no allowed addresses", peer("c", true, std::vector<std::string>{}), true, "invalid IP",
       "online"},
      {"empty serial", peer("", true, std::vector<std::string>{"10.1.2.5/32"}), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    state.peers.push_back(c.peer);
    std::vector<runshared::PeerConfiguration> got = PeerConfigurationsFromState(state);
    ASSERT_EQ(got.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(got[0].address.String(), c.address);
    EXPECT_EQ(got[0].online_state, c.online);
  }
}

TEST(TunnelServiceTest, StatusRowsAsLinkObservations) {
  msg::TunnelPeerStatus row;
  row.serial = "a";
  row.is_link_up = true;
  row.link_type = "relay";
  row.latency = 12.5;
  row.throughput = {.rx_bps = 8, .tx_bps = 16};
  runshared::PeerLinkObservation got = PeerLinkObservationFromRow(row);
  EXPECT_EQ(got.link_state, "up");
  EXPECT_EQ(got.latency, std::chrono::microseconds(12500));
  EXPECT_EQ(got.throughput.tx_bps, 16u);
  row.latency = -1;
  row.is_link_up = false;
  got = PeerLinkObservationFromRow(row);
  EXPECT_EQ(got.latency, base::Duration::zero());
  EXPECT_EQ(got.link_state, "down");
}

}  // namespace
}  // namespace cv::component::wireguard
