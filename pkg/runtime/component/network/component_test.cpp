#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "pkg/platform/platdns/resolv_conf_applier.h"
#include "pkg/runtime/component/network/network_testing.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"

namespace cv::component::network {
namespace {

using testing::HostSnapshot;
using testing::NetworkComponentTest;

// A policy where this node serves net-1 with two route prefixes.
connectivity::ResolvedPolicySnapshot ServingNet1() {
  connectivity::ResolvedPolicySnapshot snapshot;
  snapshot.local_node_id = "node-1";
  snapshot.local_networks.push_back({"net-1", "joined-lan", {.permanent_route = true}});
  connectivity::ResolvedPolicyRoute route;
  route.src_node_id = "node-2";
  route.dst_node_id = "node-1";
  route.dst = {"net", "net-1"};
  route.dst_prefixes = {base::MustParsePrefix("192.168.10.0/24"),
                        base::MustParsePrefix("10.20.0.0/16")};
  route.policy_validity = std::string(connectivity::kPolicyValidityValid);
  route.intent.permanent_route = true;
  snapshot.routes.push_back(route);
  return snapshot;
}

// A DNS manager whose resolvers the test sets.
class FakeDNS : public platdns::Manager {
 public:
  void SetResolvers(std::vector<platdns::Resolver> resolvers) {
    std::lock_guard lock(mu_);
    resolvers_ = std::move(resolvers);
  }
  base::Error AddDNSEntry(const platdns::Entry&) override { return {}; }
  bool CanUseCustomDNSPorts() const override { return false; }
  std::string GetDNSApplierName() const override { return "resolv.conf"; }
  base::Result<std::vector<platdns::Entry>> GetDNSEntries() override {
    return std::vector<platdns::Entry>{};
  }
  base::Result<std::vector<platdns::Resolver>> GetDNSResolvers() override {
    std::lock_guard lock(mu_);
    return resolvers_;
  }
  base::Result<std::vector<std::string>> GetDNSSearchDomains() override {
    return std::vector<std::string>{};
  }
  base::Error Recovery(const base::AddrPort&) override { return {}; }
  base::Error RemoveDNSEntry(const base::AddrPort&) override { return {}; }
  base::Error WatchDNSChanges(const base::Context&, platdns::EntriesCallback,
                              platdns::WatchFailureCallback) override {
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<platdns::Resolver> resolvers_;
};

platnet::Snapshot Lan0Serving() {
  return HostSnapshot({{"lan0", {"10.20.0.5/16"}, {{"10.20.0.1", "02:00:00:00:02:02"}}}});
}

class NetworkFactsTest : public NetworkComponentTest {
 protected:
  void SetUp() override {
    NetworkComponentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto connectivity = std::make_shared<runshared::testing::FakeConnectivity>();
    connectivity->Set(ServingNet1());
    context_->connectivity.Fill(connectivity);
    manager_->SetSnapshot(Lan0Serving());
  }
  std::string FactsJson() const {
    std::vector<runshared::LocalNetworkFacts> facts = component_->GetLocalNetworkFacts();
    base::Json j = base::Json::array();
    for (const runshared::LocalNetworkFacts& fact : facts) {
      base::Json f = fact;
      if (f.contains("dns")) f["dns"].erase("observedAt");
      j.push_back(f);
    }
    return j.dump();
  }
};

TEST_F(NetworkFactsTest, ResolversFromResolvConfAreAcceptedInRangeOrRoutedThroughTheNetwork) {
  const std::string resolv_conf = (dir_.path() / "resolv.conf").string();
  std::ofstream(resolv_conf) << "nameserver 10.20.0.53\n"
                                "nameserver 172.16.0.53\n"
                                "nameserver 8.8.8.8\n"
                                "search Corp.Example. corp.example\n";
  manager_->SetRoute("172.16.0.53", {{}, "lan0", {}, {}, false});
  Dependencies deps;
  deps.dns = platdns::NewManagerLinux({resolv_conf, resolv_conf + ".backup"});
  ASSERT_NO_FATAL_FAILURE(Make(std::move(deps)));
  ASSERT_FALSE(component_->StartAsync());

  EXPECT_EQ(FactsJson(),
            R"([{"networkId":"net-1","address":"10.20.0.0/16","ifName":"lan0",)"
            R"("gwMac":"02:00:00:00:02:02","dns":{"resolvers":[)"
            R"({"address":"10.20.0.53","port":53,"transport":"udp-tcp","source":"static",)"
            R"("searchDomains":["corp.example","corp.example"],"healthy":true},)"
            R"({"address":"172.16.0.53","port":53,"transport":"udp-tcp","source":"static",)"
            R"("searchDomains":["corp.example","corp.example"],"healthy":true}],)"
            R"("searchDomains":["corp.example"],"reverseZones":["20.10.in-addr.arpa."],)"
            R"("confidence":"resolv-conf"}}])");
  // The snapshot task may collect once more: every collection logs the same two lines.
  const std::vector<std::string> logged = lines_.Matching("8.8.8.8");
  const std::set<std::string> rejected(logged.begin(), logged.end());
  EXPECT_EQ(rejected,
            (std::set<std::string>{
                "Network | DEBUG | Network: DNS resolver 8.8.8.8 route lookup failed for "
                "network 10.20.0.0/16: no underlay route found",
                "Network | DEBUG | Network: rejecting DNS resolver 8.8.8.8 (source=static) "
                "for 10.20.0.0/16 (inRange=false viaUnderlay=false routedIf=\"\" "
                "defaultRoute=false)"}));
}

TEST_F(NetworkFactsTest, OnlyARealChangeOfTheFactsPublishesAndSchedulesAReport) {
  auto dns = std::make_shared<FakeDNS>();
  const auto resolver = [](std::string_view addr_port, std::string source) {
    return platdns::Resolver{base::MustParseAddrPort(addr_port), std::move(source), {}, {}};
  };
  dns->SetResolvers({resolver("10.20.0.53:53", "resolv.conf"),
                     resolver("10.20.0.54:53", "resolv.conf"),
                     resolver("10.20.0.99:53", "corvanet")});
  Dependencies deps;
  deps.dns = dns;
  ASSERT_NO_FATAL_FAILURE(Make(std::move(deps)));
  ASSERT_FALSE(component_->StartAsync());
  const std::string first = FactsJson();
  EXPECT_EQ(first.find("10.20.0.99"), std::string::npos) << "the agent's own resolver";
  auto [id, events] = component_->Subscribe(false);
  TakeNotices();

  struct Step {
    std::string name;
    std::vector<platdns::Resolver> resolvers;
    bool changes;
  };
  const std::vector<Step> steps = {
      {"collected again",
       {resolver("10.20.0.53:53", "resolv.conf"), resolver("10.20.0.54:53", "resolv.conf")},
       false},
      {"resolver order",
       {resolver("10.20.0.54:53", "resolv.conf"), resolver("10.20.0.53:53", "resolv.conf")},
       false},
      {"port",
       {resolver("10.20.0.53:5353", "resolv.conf"), resolver("10.20.0.54:53", "resolv.conf")},
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    dns->SetResolvers(step.resolvers);
    component_->RefreshLocalNetworkFacts();
    EXPECT_EQ(events->TryRecv().has_value(), step.changes);
    EXPECT_EQ(TakeNotices() > 0, step.changes);
  }
  EXPECT_NE(FactsJson().find(R"("port":5353)"), std::string::npos);
}

// Waits for the snapshot task to take in a published snapshot.
void AwaitEvent(const base::ChanPtr<runshared::NetworkChangedEvent>& events) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  EXPECT_TRUE(events->Recv(ctx).ok());
  cancel();
}

TEST_F(NetworkComponentTest, OnlySnapshotChangesBeyondTheCountersPublishAndLog) {
  manager_->SetSnapshot(HostSnapshot({{"eth0", {"192.168.1.10/24"}}}));
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_FALSE(component_->StartAsync());
  auto [id, events] = component_->Subscribe(false);
  const std::uint64_t generation = component_->GetNetworkSnapshot().generation;
  (void)lines_.Take();

  platnet::Snapshot counted = HostSnapshot({{"eth0", {"192.168.1.10/24"}}});
  counted.interfaces[0].metrics = {1000, 2000, 8, 16};
  manager_->Publish(counted);
  manager_->Publish(HostSnapshot({{"eth0", {"192.168.1.10/24"}, {}, false}}));
  AwaitEvent(events);
  EXPECT_EQ(component_->GetNetworkSnapshot().generation, generation + 1)
      << "the counters alone published";
  EXPECT_FALSE(events->TryRecv().has_value());
  const std::vector<std::string> logged = lines_.Matching("Network | DEBUG |");
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Network | DEBUG | Network snapshot changed");
  EXPECT_NE(logged[1].find("eth0"), std::string::npos) << logged[1];
  EXPECT_EQ(std::ranges::count(logged, "Network | DEBUG | Network snapshot changed"), 1);
}

// eth0 and eth1 share 192.168.1.0/24, eth2 carries the served 10.20.0.0/16, zz9 and aa9 have
// no address.
void AttachReportNetworks(Component& component) {
  for (const auto& [if_name, name] : std::vector<std::pair<std::string, std::string>>{
           {"eth1", "B"}, {"eth0", "A"}, {"zz9", ""}, {"aa9", ""}, {"eth2", "C"}}) {
    ASSERT_FALSE(component.AttachNetwork(if_name, "LAN", name, "user"));
  }
}

TEST_F(NetworkFactsTest, ReportAndStatusSections) {
  manager_->SetSnapshot(
      HostSnapshot({{"eth0", {"192.168.1.10/24"}, {{"192.168.1.1", "02:00:00:00:01:01"}}},
                    {"eth1", {"192.168.1.11/24"}},
                    {"eth2", {"10.20.0.5/16"}}}));
  auto dns = std::make_shared<FakeDNS>();
  std::vector<platdns::Resolver> resolvers;
  for (const char* a : {"10.20.0.53:53", "10.20.0.54:53", "10.20.0.55:5353"}) {
    resolvers.push_back({base::MustParseAddrPort(a), "static", {}, {}});
  }
  dns->SetResolvers(resolvers);
  Dependencies deps;
  deps.dns = dns;
  ASSERT_NO_FATAL_FAILURE(Make(std::move(deps)));
  ASSERT_FALSE(component_->StartAsync());
  msg::Report empty;
  component_->GetReport(empty);
  ASSERT_TRUE(empty.attached_networks.has_value());
  EXPECT_TRUE(empty.attached_networks->empty());
  ASSERT_NO_FATAL_FAILURE(AttachReportNetworks(*component_));
  (void)lines_.Take();

  msg::Report report;
  component_->GetReport(report);
  ASSERT_TRUE(report.attached_networks.has_value());
  EXPECT_EQ(base::Json(*report.attached_networks).dump(),
            R"([{"address":"10.20.0.0/16","ifName":"eth2","name":"C","type":"joined-lan","dns":)"
            R"({"resolvers":[{"address":"10.20.0.53","port":53,"transports":["udp","tcp"],)"
            R"("source":"static","priority":10},{"address":"10.20.0.54","port":53,)"
            R"("transports":["udp","tcp"],"source":"static","priority":20},)"
            R"({"address":"10.20.0.55","port":5353,"transports":["udp","tcp"],"source":"static",)"
            R"("priority":30}],"reverseZones":["20.10.in-addr.arpa."]}},)"
            R"({"address":"192.168.1.0/24","ifName":"eth0","gwMac":"02:00:00:00:01:01",)"
            R"("name":"A","type":"joined-lan"},{"ifName":"aa9"},{"ifName":"zz9"}])");
  EXPECT_EQ(lines_.Matching("multiple configured interfaces"),
            std::vector<std::string>{
                "Network | WARN | Attached network prefix is present on multiple configured "
                "interfaces: prefix=192.168.1.0/24 candidates=eth0,eth1 selected=eth0 "
                "skipped=eth1"});

  msg::Status status;
  component_->GetStatus(status);
  ASSERT_TRUE(status.attached_networks.has_value());
  EXPECT_EQ(base::Json(*status.attached_networks).dump(),
            R"([{"ifName":"eth2","address":"10.20.0.0/16","isIfUp":true,)"
            R"("throughput":{"rxBps":0,"txBps":0}},{"ifName":"eth0","address":"192.168.1.0/24",)"
            R"("gwMac":"02:00:00:00:01:01","isIfUp":true,"throughput":{"rxBps":0,"txBps":0}},)"
            R"({"ifName":"aa9","isIfUp":false,"throughput":{"rxBps":0,"txBps":0}},)"
            R"({"ifName":"zz9","isIfUp":false,"throughput":{"rxBps":0,"txBps":0}}])");
}

TEST_F(NetworkComponentTest, NoSectionsWithoutACompleteSnapshot) {
  struct Case {
    std::string name;
    bool noop_manager;
  };
  for (const Case& c : std::vector<Case>{{"incomplete snapshot", false}, {"no-op manager", true}}) {
    SCOPED_TRACE(c.name);
    platnet::Snapshot incomplete = HostSnapshot({{"eth0", {"192.168.1.10/24"}}});
    incomplete.collection_complete = false;
    manager_->SetSnapshot(incomplete);
    Dependencies deps;
    if (c.noop_manager) deps.networking = platnet::NewManagerNoop(platnet::DefaultConfig());
    std::filesystem::remove(StateFile());
    ASSERT_NO_FATAL_FAILURE(Make(std::move(deps)));
    ASSERT_FALSE(component_->StartAsync());
    ASSERT_FALSE(component_->AttachNetwork("eth0", "", "", "user"));
    msg::Report report;
    msg::Status status;
    component_->GetReport(report);
    component_->GetStatus(status);
    EXPECT_FALSE(report.attached_networks.has_value());
    EXPECT_FALSE(status.attached_networks.has_value());
    TearDown();
  }
}

TEST_F(NetworkComponentTest, StartupNetworkOnAUserInterfaceKeepsTheUsers) {
  WriteStateFile(R"({"networks":[{"name":"Mine","ifName":"eth0","source":"user"}]})");
  system::SystemCfg cfg;
  cfg.attached_networks = {{"eth0", "wan", "Boot", std::nullopt}};
  auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                       runshared::testing::PathsIn(dir_.path()));
  ASSERT_TRUE(context.ok()) << context.error().Message();
  context_ = *context;
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_FALSE(component_->StartAsync());
  const std::vector<runshared::AttachedNetwork> attached = component_->GetAttachedNetworks();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].name, "Mine");
  EXPECT_EQ(attached[0].source, "user");
  EXPECT_EQ(lines_.Matching("failed to attach startup network interface eth0"),
            std::vector<std::string>{"Network | ERROR | failed to attach startup network "
                                     "interface eth0: network already attached"});
}

TEST_F(NetworkComponentTest, ThreeStoredUserNetworksGiveThreeStores) {
  WriteStateFile(R"({"networks":[{"ifName":"a0","source":"user"},{"ifName":"b0","source":"user"},)"
                 R"({"ifName":"c0","source":"user"}]})");
  ASSERT_NO_FATAL_FAILURE(Make());
  TakeNotices();
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(TakeNotices(), 3);
}

TEST(NetworkRegistrationTest, NetworkFollowsConnectivity) {
  FactoryList factories;
  ASSERT_FALSE(Register(factories));
  ASSERT_FALSE(factories.RegisterAfter("Connectivity", {"Security"},
                                       [](const std::shared_ptr<runshared::Context>&)
                                           -> base::Result<std::shared_ptr<ComponentAsync>> {
                                         return std::shared_ptr<ComponentAsync>();
                                       }));
  std::vector<std::string> names;
  for (const Factory& factory : factories.Factories()) names.push_back(factory.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Connectivity", "Network"}));
  EXPECT_EQ(factories.StartDependencies().at("Network"), std::vector<std::string>{"Connectivity"});
}

}  // namespace
}  // namespace cv::component::network
