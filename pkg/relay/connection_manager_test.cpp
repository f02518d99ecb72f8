#include "pkg/relay/connection_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cv::relay {
namespace {

// Connections that never start: Close returns at once; the test plays their reports.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : manager(
            {.serial = "self", .node_certificate = nullptr, .user_agent = "ua"},
            [this](ConnConfig config) {
              ConnDeps deps;
              deps.disable_auto_start = true;
              configs[config.server].push_back(config);
              ++made;
              return NewConnWithDeps(config, deps);
            },
            NewInboundPacketPool(64), {},
            [this](const std::string& host, bool up) {
              changes.push_back(host + (up ? " up" : " down"));
            },
            {}, false) {}

  ConnectionManager manager;
  std::map<std::string, std::vector<ConnConfig>> configs;
  int made = 0;
  std::vector<std::string> changes;
};

TEST_F(ManagerTest, OwnersShareOneConnectionPerServer) {
  ASSERT_FALSE(manager.SetOwnerServers("self", {"a", "b", "", "a"}));
  ASSERT_FALSE(manager.SetOwnerServers("peer", {"a"}));
  EXPECT_EQ(manager.TrackCount(), 2u);
  EXPECT_EQ(manager.OwnerCount("a"), 2);
  EXPECT_EQ(made, 2);
  ASSERT_FALSE(manager.SetOwnerServers("self", {"a", "b"}));
  EXPECT_EQ(made, 2);  // the same list creates nothing
  ASSERT_FALSE(manager.SetOwnerServers("self", {}));
  EXPECT_TRUE(manager.HasTrack("a"));
  EXPECT_FALSE(manager.HasTrack("b"));
  ASSERT_FALSE(manager.SetOwnerServers("peer", {}));
  EXPECT_EQ(manager.TrackCount(), 0u);
  EXPECT_FALSE(manager.SetOwnerServers("", {"x"}));
}

TEST_F(ManagerTest, ReportsOfReplacedConnectionsAreIgnored) {
  ASSERT_FALSE(manager.SetOwnerServers("self", {"a", "b"}));
  configs["b"][0].on_connectivity_changed(true);
  configs["b"][0].on_connectivity_changed(true);  // no change, no callback
  auto [conn, host] = manager.AnyLiveConn({"a", "b"});
  EXPECT_EQ(host, "b");
  EXPECT_EQ(manager.ConnsForServers({"a", "x"}).at(0) != nullptr, true);
  EXPECT_EQ(manager.ConnsForServers({"a", "x"}).at(1), nullptr);

  ASSERT_FALSE(manager.SetOwnerServers("self", {"a"}));
  ASSERT_FALSE(manager.SetOwnerServers("self", {"a", "b"}));
  configs["b"][0].on_connectivity_changed(false);  // the old connection of b
  EXPECT_EQ(changes, (std::vector<std::string>{"b up"}));
  configs["b"][1].on_connectivity_changed(true);
  EXPECT_EQ(changes, (std::vector<std::string>{"b up", "b up"}));

  manager.Close();
  EXPECT_EQ(manager.SetOwnerServers("self", {"a"}), ErrRelayClientClosed);
  EXPECT_FALSE(manager.SetOwnerServers("", {"a"}));
  EXPECT_EQ(manager.TrackCount(), 0u);
}

}  // namespace
}  // namespace cv::relay
