#include "cmd/corva/cmd/state_words.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cv::corva {
namespace {

TEST(StateWordsTest, DurationString) {
  const std::pair<double, const char*> cases[] = {
      {0, ""},
      {1500, "1.5  s"},
      {1000, "1.0  s"},
      {999.99, "1000.0 ms"},
      {12.34, "12.3 ms"},
      {1, "1.0 ms"},
      {0.25, "250.0 µs"},
      {0.001, "1.0 µs"},
      {0.0005, "500.0 ns"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(DurationString(ms), text) << ms;
}

TEST(StateWordsTest, ThroughputString) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0  bps"},
      {999, "999  bps"},
      {1000, "1.0 kbps"},
      {999949, "999.9 kbps"},
      {2500000, "2.5 Mbps"},
      {3000000000, "3.0 gbps"},
      {999999999, "1000.0 Mbps"},
  };
  for (const auto& [bps, text] : cases) EXPECT_EQ(ThroughputString(bps), text) << bps;
}

TEST(StateWordsTest, RecentTimes) {
  const base::Time now = base::Time::FromUnix(1'700'000'000, 0);
  const std::pair<std::int64_t, const char*> ages[] = {
      {-30, "now"},
      {9, "now"},
      {10, "10 seconds ago"},
      {59, "59 seconds ago"},
      {60, "1 minute ago"},
      {119, "1 minute ago"},
      {120, "2 minutes ago"},
      {3599, "59 minutes ago"},
      {3600, "1 hour ago"},
      {7200, "2 hours ago"},
      {86399, "23 hours ago"},
  };
  for (const auto& [age, text] : ages) {
    const base::Time then = now.Add(-std::chrono::seconds(age));
    EXPECT_EQ(RelativeRecentString(then, now), text) << age;
    EXPECT_EQ(ConnectionString(then, now), text) << age;
  }
  // 9.5 s rounds to 10 s.
  EXPECT_EQ(RelativeRecentString(now.Add(-std::chrono::milliseconds(9500)), now), "10 seconds ago");
  const base::Time day_ago = now.Add(-std::chrono::hours(24));
  EXPECT_EQ(ConnectionString(day_ago, now), FormatAbsoluteTime(day_ago));
  EXPECT_EQ(ConnectionString(std::nullopt, now), "");
  EXPECT_EQ(ConnectionString(base::Time(), now), "");
  EXPECT_EQ(FormatAbsoluteTime(base::Time()), "");
}

TEST(StateWordsTest, RuntimeWords) {
  const struct {
    const char* raw;
    Span shown;
  } cases[] = {
      {"Up", {"Active", Color::kGreen}},
      {"Down", {"Inactive", Color::kWhite}},
      {"", {"Inactive", Color::kNone}},
      {"Error", {"Error", Color::kRed}},
      {"Broken", {"Broken", Color::kRed}},
      {"NoPeers", {"No Peers Available", Color::kWhite}},
      {"Timeout", {"Timeout", Color::kYellow}},
      {"Degraded", {"Degraded", Color::kYellow}},
      {"Activating", {"Activating", Color::kWhite}},
      {"NoSelection", {"No Selection", Color::kWhite}},
      {"Deactivating", {"Deactivating", Color::kWhite}},
      {"Reactivating", {"Reactivating", Color::kWhite}},
      {"Unregistered", {"Unregistered", Color::kBlue}},
      {"Unknown", {"Unknown", Color::kNone}},
      {"  Odd ", {"Odd", Color::kNone}},
      {"up", {"up", Color::kNone}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorizeState(c.raw), c.shown) << c.raw;
    EXPECT_EQ(HumanRuntimeStatus(c.raw), c.shown.text) << c.raw;
  }
}

TEST(StateWordsTest, TunnelWords) {
  const struct {
    const char* raw;
    Span shown;
  } cases[] = {
      {"up", {"Up", Color::kGreen}},
      {"down", {"Down", Color::kWhite}},
      {"", {"Down", Color::kWhite}},
      {"failed", {"Failed", Color::kRed}},
      {"starting", {"Starting", Color::kYellow}},
      {"stopping", {"Stopping", Color::kYellow}},
      {"configuring", {"Configuring", Color::kYellow}},
      {"waitingForAddress", {"Waiting For Address", Color::kYellow}},
      {" odd ", {"odd", Color::kWhite}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorizedTunnelState(c.raw), c.shown) << c.raw;
    EXPECT_EQ(HumanTunnelState(c.raw), c.shown.text) << c.raw;
  }
}

TEST(StateWordsTest, UplinkAndPeerLinkWords) {
  const std::pair<const char*, Color> uplink[] = {
      {"Up", Color::kGreen},
      {"Idle", Color::kWhite},
      {"Registered", Color::kWhite},
      {"Terminated", Color::kWhite},
      {"Connected", Color::kBlue},
      {"Unregistered", Color::kBlue},
      {"Disconnected", Color::kRed},
      {"Disconnecting", Color::kYellow},
      {"Initializing System", Color::kYellow},
      {"Other", Color::kNone},
  };
  for (const auto& [raw, color] : uplink) {
    EXPECT_EQ(ColorizedUplinkState(raw), (Span{raw, color})) << raw;
  }
  const struct {
    const char* raw;
    Span shown;
  } peer[] = {
      {"up", {"Active (relayed)", Color::kGreen}},
      {"down", {"Inactive", Color::kWhite}},
      {"broken", {"Broken", Color::kRed}},
      {"offline", {"Offline", Color::kWhite}},
      {"standby", {"Standby", Color::kWhite}},
      {"timedOut", {"Timeout", Color::kRed}},
      {"activating", {"Activating", Color::kYellow}},
      {"restricted", {"Restricted", Color::kWhite}},
      {"noSelection", {"No Selection", Color::kWhite}},
      {"deactivating", {"Deactivating", Color::kYellow}},
      {"Up", {"Unknown", Color::kWhite}},
      {"", {"Unknown", Color::kWhite}},
  };
  for (const auto& c : peer) EXPECT_EQ(PeerLinkState(c.raw, "relayed"), c.shown) << c.raw;
  EXPECT_EQ(ColorizedProfileDetail("  "), Span{});
  EXPECT_EQ(ColorizedProfileDetail(" a "), (Span{" a ", Color::kWhite}));
}

TEST(StateWordsTest, NodeThroughputStrings) {
  runshared::Node node;
  node.effective_link_status = "up";
  EXPECT_EQ(NodeThroughputStrings(node),
            std::make_pair(std::string("0  bps"), std::string("0  bps")));
  node.throughput = msg::Throughput{1500, 2500000};
  EXPECT_EQ(NodeThroughputStrings(node),
            std::make_pair(std::string("1.5 kbps"), std::string("2.5 Mbps")));
  node.effective_link_status = "down";
  EXPECT_EQ(NodeThroughputStrings(node), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace cv::corva
