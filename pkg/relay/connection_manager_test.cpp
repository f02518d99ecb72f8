#include "pkg/relay/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/relay/relay_fakes_testing.h"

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

TEST(ManagerRaceTest, AnUpReportedBeforeTheFactoryReturnsIsKept) {
  std::latch reporting(1);  // the connection has begun to report "up"
  std::latch reported(1);   // and the manager has taken the report
  std::vector<std::string> changes;
  ConnectionManager manager(
      {.serial = "self", .node_certificate = nullptr, .user_agent = "ua"},
      [&](ConnConfig config) {
        auto first = std::make_shared<std::atomic<bool>>(true);
        config.on_connectivity_changed = [&, report = config.on_connectivity_changed,
                                          first](bool up) {
          const bool is_first = first->exchange(false);
          if (is_first) reporting.count_down();
          report(up);
          if (is_first) reported.count_down();
        };
        ConnDeps deps;
        deps.connect_fn = [](boost::asio::any_io_executor strand, ConnectRequest,
                             base::Context) -> boost::asio::awaitable<base::Result<ConnectResult>> {
          co_return ConnectResult{std::make_unique<testing::FakeWebSocket>(strand), nullptr};
        };
        std::shared_ptr<Conn> conn = NewConnWithDeps(std::move(config), std::move(deps));
        // Up at once: the connection reports while the manager is still making it.
        reporting.wait();
        return conn;
      },
      NewInboundPacketPool(64), logging::NoLogger(),
      [&](const std::string& host, bool up) { changes.push_back(host + (up ? " up" : " down")); },
      {}, false);
  ASSERT_FALSE(manager.SetOwnerServers("self", {"a"}));
  reported.wait();
  EXPECT_TRUE(manager.HasLiveConn("a"));
  EXPECT_EQ(changes, (std::vector<std::string>{"a up"}));
  manager.Close();
}

// The report's lines, without time, level and name columns.
std::vector<std::string> ReportLines(const std::string& console) {
  std::vector<std::string> out;
  for (const std::string& line : logging::test::LinesWithoutTime(console)) {
    const std::size_t at = line.rfind(" | ");
    const std::string message = at == std::string::npos ? line : line.substr(at + 3);
    if (message == "Relay Connections:" || message.starts_with("  ")) out.push_back(message);
  }
  return out;
}

TEST(ManagerReportTest, EveryMinuteListsServersInOrderWithTheirTimes) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  auto clock = std::make_shared<base::ManualClock>();
  std::map<std::string, std::vector<ConnConfig>> configs;
  ConnectionManager manager(
      {.serial = "self", .node_certificate = nullptr, .user_agent = "ua"},
      [&](ConnConfig config) {
        ConnDeps deps;
        deps.disable_auto_start = true;
        configs[config.server].push_back(config);
        return NewConnWithDeps(config, deps);
      },
      NewInboundPacketPool(8), logging::NewLogger("Relay"), nullptr, nullptr, true, clock);
  clock->Advance(std::chrono::seconds(60));
  ASSERT_FALSE(manager.SetOwnerServers("self", {"c.relay", "b.relay"}));
  ASSERT_FALSE(manager.SetOwnerServers("peer1", {"b.relay", "a.relay"}));
  ASSERT_FALSE(manager.SetOwnerServers("peer2", {"a.relay"}));
  clock->Advance(std::chrono::milliseconds(45'500));
  configs.at("a.relay").back().on_connectivity_changed(true);
  clock->Advance(std::chrono::milliseconds(14'500));  // a.relay up for 14.5 s: rounds up
  clock->Advance(std::chrono::seconds(3600));         // 60 more reports

  const std::vector<std::string> lines = ReportLines(capture.Console());
  ASSERT_EQ(lines.size(), 1u + 61 * 4) << capture.Console();
  EXPECT_EQ(lines[0], "Relay Connections:");  // the first minute: nothing tracked
  const std::vector<std::string> second(lines.begin() + 1, lines.begin() + 5);
  const std::vector<std::string> want_second = {
      "Relay Connections:",
      "  a.relay: connected for 15s, requested by 2 peer(s)",
      "  b.relay: disconnected for 1m0s, requested by 1 peer(s), requested by this node",
      "  c.relay: disconnected for 1m0s, requested by 0 peer(s), requested by this node",
  };
  EXPECT_EQ(second, want_second);
  EXPECT_EQ(lines[lines.size() - 3], "  a.relay: connected for 1h0m15s, requested by 2 peer(s)");

  manager.Close();
  EXPECT_EQ(clock->PendingTimers(), 0);
}

TEST(ManagerWarningTest, AnIdentityWithoutCertificateIsWarnedAboutOnce) {
  logging::test::LogCapture capture;
  capture.Init({});
  ConnectionManager manager(
      {.serial = "self", .node_certificate = nullptr, .user_agent = "ua"},
      [](ConnConfig config) {
        ConnDeps deps;
        deps.disable_auto_start = true;
        return NewConnWithDeps(config, deps);
      },
      NewInboundPacketPool(8), logging::NewLogger("Relay"), nullptr, nullptr, false);
  ASSERT_FALSE(manager.SetOwnerServers("self", {"a", "b"}));
  ASSERT_FALSE(manager.SetOwnerServers("peer", {"c"}));
  const std::string console = capture.Console();
  const std::string warning =
      "Relay traffic of this node is unauthenticated: without a node certificate it connects to "
      "relay servers on /relay/v1";
  const std::size_t at = console.find(warning);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find(warning, at + 1), std::string::npos);
}

}  // namespace
}  // namespace cv::relay
