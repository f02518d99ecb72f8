#include "pkg/relay/relay_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/relay/relay_fakes_testing.h"

namespace cv::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Topology OneRegion() {
  Region r;
  r.id = "r1";
  Zone z;
  z.id = "z1";
  z.region_id = "r1";
  z.servers.push_back(Server{"relay-1.test", "", "", "r1", "z1"});
  r.zones.push_back(z);
  return Topology{{r}};
}

// A probe that answers at once with every region unreachable.
RelayClientDeps QuietDeps() {
  RelayClientDeps deps;
  deps.probe_regions = [](const base::Context&, const std::string&,
                          const std::shared_ptr<const cryptography::TLSCertificate>&,
                          const std::string&, const Regions& regions) {
    std::vector<RegionMeasurement> out(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) out[i].region_id = regions[i].id;
    return out;
  };
  deps.log = logging::NoLogger();
  deps.dont_start = true;
  return deps;
}

TEST(RelayClientTest, BuffersHoldAFullSizeDataMessage) {
  struct Row {
    int mtu;
    std::size_t want;
  };
  for (const Row& row :
       std::vector<Row>{{1280, 2048}, {2016, 2048}, {2017, 4096}, {2040, 4096}, {9000, 16384}}) {
    SCOPED_TRACE(row.mtu);
    EXPECT_EQ(InboundBufferSizeForTunnelMTU(row.mtu), row.want);
  }
  Config config;
  config.tunnel_mtu = 2040;
  auto client = NewRelayClientWithDeps(config, QuietDeps());
  EXPECT_EQ(client->inbound_buffer_size(), 4096u);
}

TEST(RelayClientTest, ZeroAndNegativeSettingsTakeTheDefaults) {
  for (int sign : {0, -1}) {
    SCOPED_TRACE(sign);
    Config config;
    config.timings = {seconds(sign), seconds(sign), seconds(sign)};
    config.thresholds = {0.5 * sign, milliseconds(sign), 10.0 * sign};
    auto client = NewRelayClientWithDeps(config, QuietDeps());
    EXPECT_EQ(client->timings().probe_interval, seconds(300));
    EXPECT_EQ(client->timings().probe_timeout, seconds(20));
    EXPECT_EQ(client->timings().probe_request_timeout, seconds(5));
    EXPECT_EQ(client->thresholds().relative_latency_threshold, 0.1);
    EXPECT_EQ(client->thresholds().absolute_latency_threshold, milliseconds(5));
    EXPECT_EQ(client->thresholds().smoothing_time_constant, 300);
  }
  Config config;
  config.timings = {seconds(7), seconds(8), seconds(9)};
  config.thresholds = {0.2, milliseconds(3), 60};
  auto client = NewRelayClientWithDeps(config, QuietDeps());
  EXPECT_EQ(client->timings().probe_timeout, seconds(8));
  EXPECT_EQ(client->thresholds().smoothing_time_constant, 60);
}

TEST(RelayClientTest, AClosedClientRefusesWork) {
  Config config;
  config.topology = OneRegion();
  auto client = NewRelayClientWithDeps(config, QuietDeps());
  EXPECT_FALSE(client->SetTopology(OneRegion()));
  EXPECT_FALSE(client->SetPeerRelayServers("peer", {"relay-1.test"}));
  client->Close();
  client->Close();
  EXPECT_EQ(client->SetTopology(Topology{}).Message(), "relay client is closed");
  EXPECT_EQ(client->SetPeerRelayServers("peer", {}).Message(), "relay client is closed");
  EXPECT_NE(client->AcquirePeerConn("peer", {}), nullptr);
}

TEST(RelayClientTest, CloseCutsARunningProbeShort) {
  std::promise<void> entered;
  RelayClientDeps deps = QuietDeps();
  deps.dont_start = false;  // the loop's first probe runs at once
  deps.probe_regions = [&entered](const base::Context& ctx, const std::string&,
                                  const std::shared_ptr<const cryptography::TLSCertificate>&,
                                  const std::string&, const Regions& regions) {
    entered.set_value();
    ctx.Wait(seconds(50));  // a relay that delays its health reply
    std::vector<RegionMeasurement> out(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      out[i].region_id = regions[i].id;
      out[i].error = ctx.Done() ? ctx.Err().Message() : "late";
    }
    return out;
  };
  Config config;
  config.topology = OneRegion();
  config.timings.probe_timeout = std::chrono::hours(1);
  auto client = NewRelayClientWithDeps(config, std::move(deps));
  entered.get_future().wait();
  std::promise<void> closed;
  std::thread closer([&] {
    client->Close();
    closed.set_value();
  });
  // A watchdog, not a measurement: without the cut Close would wait the probe's 50 s.
  const bool returned = closed.get_future().wait_for(seconds(30)) == std::future_status::ready;
  closer.join();
  EXPECT_TRUE(returned);
}

// Close ends the orchestrator before the connections go: their going down is no news to the
// callers, and the loop probes no more.
TEST(RelayClientTest, CloseEndsTheOrchestratorBeforeTheConnections) {
  testing::FakeRelay relay;
  // A starved machine may see the first connection fail its deadlines: the next ones succeed.
  relay.plan.assign(4, testing::FakeRelay::Outcome::kSucceed);
  RelayClientDeps deps = QuietDeps();
  deps.dont_start = false;
  deps.probe_regions = [](const base::Context&, const std::string&,
                          const std::shared_ptr<const cryptography::TLSCertificate>&,
                          const std::string&, const Regions& regions) {
    std::vector<RegionMeasurement> out(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      out[i].region_id = regions[i].id;
      out[i].is_reachable = true;
      out[i].latency = 0.01;
    }
    return out;
  };
  deps.connect = [&relay](ConnConfig config) {
    ConnDeps conn_deps;
    conn_deps.connect_fn = relay.Func();
    conn_deps.disable_route_watch = true;
    return NewConnWithDeps(std::move(config), conn_deps);
  };
  std::mutex mu;
  std::vector<std::string> notices;
  std::promise<void> available;
  Config config;
  config.identity.serial = "node-a";
  config.topology = OneRegion();
  config.on_selected_servers_changed = [&](const Servers& servers) {
    std::lock_guard lock(mu);
    notices.push_back("servers " + LogString(servers));
  };
  config.on_selected_path_availability_changed = [&](bool up) {
    std::lock_guard lock(mu);
    notices.push_back(up ? "available" : "unavailable");
    if (up) available.set_value();
  };
  auto client = NewRelayClientWithDeps(config, std::move(deps));
  // A watchdog, not a measurement.
  ASSERT_EQ(available.get_future().wait_for(seconds(30)), std::future_status::ready);
  const std::size_t connects = relay.requests.size();
  client->Close();
  std::lock_guard lock(mu);
  // The loop tells the selection, the connection's own thread its coming up: either may be first.
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices, (std::vector<std::string>{"available", "servers [\"relay-1.test\"]"}));
  EXPECT_EQ(relay.requests.size(), connects);
}

}  // namespace
}  // namespace cv::relay
