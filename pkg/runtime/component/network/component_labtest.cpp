// The component over the host network manager in a namespace: lan0, whose peer in a second
// namespace is the gateway 192.168.1.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/runtime/component/network/network_testing.h"
#include "tests/lab/netns.h"

namespace cv::component::network {
namespace {

constexpr char kGatewayMac[] = "02:00:00:00:01:01";

// Compact, in key order: 10.0.0.0/8 before 192.168.1.0/24, the gateway's MAC on its network only.
constexpr char kLan0File[] =
    R"({"networks":[{"name":"Office","type":"joined-lan","ifName":"lan0","netAddresses":)"
    R"(["10.0.0.0/8","192.168.1.0/24"],"source":"user","resolved":[{"ifName":"lan0",)"
    R"("netAddress":"10.0.0.0/8"},{"ifName":"lan0","netAddress":"192.168.1.0/24",)"
    R"("gwMac":"02:00:00:00:01:01"}]}]})";

class NetworkLabTest : public testing::NetworkComponentTest {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    NetworkComponentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto near = lab::Netns::Create("net-near");
    auto far = lab::Netns::Create("net-far");
    ASSERT_TRUE(near.ok()) << near.error().Message();
    ASSERT_TRUE(far.ok()) << far.error().Message();
    near_ = std::move(*near);
    far_ = std::move(*far);
    for (const lab::Netns* ns : {near_.get(), far_.get()}) {
      // No automatic IPv6 link-local addresses, so that the picture stays still.
      ASSERT_TRUE(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"}).ok());
    }
    ASSERT_FALSE(near_->AddVeth("lan0", *far_, "lan0p"));
    ASSERT_FALSE(far_->IpBatch({"link set lan0p address " + std::string(kGatewayMac),
                                "addr add 192.168.1.1/24 dev lan0p"}));
    ASSERT_FALSE(near_->IpBatch({
        "addr add 192.168.1.10/24 dev lan0",
        "addr add 10.0.0.5/8 dev lan0",
        "route add default via 192.168.1.1 dev lan0",
        "neigh replace 192.168.1.1 lladdr " + std::string(kGatewayMac) + " dev lan0 nud permanent",
    }));
    platnet::Config config = platnet::DefaultConfig();
    config.refresh_interval = std::chrono::milliseconds(200);  // counters are read this often
    // The component's loop, the manager's tasks and the snapshot task live in the namespace.
    ASSERT_FALSE(near_->Run([&] {
      Dependencies deps;
      deps.networking = platnet::NewManagerWindows(config);
      Make(std::move(deps));
      ASSERT_FALSE(component_->StartAsync());
    }));
    ASSERT_TRUE(component_);
  }
  void TearDown() override {
    NetworkComponentTest::TearDown();  // its threads are in the namespace: gone before it
    far_.reset();
    near_.reset();
  }

  void Ip(const lab::Netns& ns, std::string_view command) {
    base::Result<std::string> done = ns.Ip(command);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  // Waits, generously, until the discovered networks satisfy done.
  bool AwaitDiscovered(const std::function<bool(const runshared::DiscoveredNetworkFacts&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(component_->GetDiscoveredNetworks())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<lab::Netns> near_;
  std::unique_ptr<lab::Netns> far_;
};

const runshared::DiscoveredInterface* Lan0Of(const runshared::DiscoveredNetworkFacts& facts) {
  if (!facts.interfaces) return nullptr;
  for (const runshared::DiscoveredInterface& i : *facts.interfaces) {
    if (i.name == "lan0") return &i;
  }
  return nullptr;
}

bool Lan0Has(const runshared::DiscoveredNetworkFacts& facts, std::string_view address) {
  const runshared::DiscoveredInterface* lan0 = Lan0Of(facts);
  return lan0 != nullptr && std::ranges::find(lan0->addresses, address) != lan0->addresses.end();
}

TEST_F(NetworkLabTest, AttachWritesTheHostsNetworksOfTheInterface) {
  ASSERT_TRUE(AwaitDiscovered([](const auto& f) { return Lan0Has(f, "10.0.0.5/8"); }));
  ASSERT_FALSE(component_->AttachNetwork(" lan0 ", "LAN", " Office ", "user"));
  EXPECT_EQ(ReadStateFile(), kLan0File);
  const std::vector<runshared::AttachedNetwork> attached = component_->GetAttachedNetworks();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].id, "DECrTQf");  // Base58 of "lan0|", computed in Python
}

TEST_F(NetworkLabTest, AddressChangesReachTheDiscoveredNetworksAndEachSubscriberOnce) {
  auto [first_id, first] = component_->Subscribe(false);
  auto [second_id, second] = component_->Subscribe(false);
  ASSERT_FALSE(near_->IpBatch({"addr add 172.16.5.1/24 dev lan0", "addr add 172.16.6.1/24 dev lan0",
                               "addr add 172.16.7.1/24 dev lan0"}));
  ASSERT_TRUE(AwaitDiscovered([](const auto& f) { return Lan0Has(f, "172.16.7.1/24"); }));
  for (const auto& events : {first, second}) {
    EXPECT_TRUE(events->TryRecv().has_value());
    EXPECT_FALSE(events->TryRecv().has_value()) << "more than one pending event";
  }
  ASSERT_NO_FATAL_FAILURE(Ip(*near_, "addr del 172.16.5.1/24 dev lan0"));
  EXPECT_TRUE(AwaitDiscovered([](const auto& f) { return !Lan0Has(f, "172.16.5.1/24"); }));
}

TEST_F(NetworkLabTest, CountersAloneAreQuietAndThePeerGoingDownIsLogged) {
  ASSERT_TRUE(AwaitDiscovered([](const auto& f) { return Lan0Has(f, "10.0.0.5/8"); }));
  auto [id, events] = component_->Subscribe(false);
  const std::uint64_t generation = component_->GetNetworkSnapshot().generation;
  (void)lines_.Take();

  const std::uint64_t rx_before = Lan0Of(component_->GetDiscoveredNetworks())->metrics.rx_bytes;
  base::Result<std::string> pinged =
      far_->Exec({"ping", "-q", "-c", "3", "-i", "0.2", "-W", "5", "192.168.1.10"});
  ASSERT_TRUE(pinged.ok()) << pinged.error().Message();
  ASSERT_TRUE(AwaitDiscovered(
      [&](const auto& f) { return Lan0Of(f) && Lan0Of(f)->metrics.rx_bytes > rx_before; }));
  EXPECT_EQ(component_->GetNetworkSnapshot().generation, generation);
  EXPECT_FALSE(events->TryRecv().has_value());
  EXPECT_TRUE(lines_.Matching("Network snapshot changed").empty());

  ASSERT_NO_FATAL_FAILURE(Ip(*far_, "link set lan0p down"));
  ASSERT_TRUE(AwaitDiscovered([](const auto& f) { return Lan0Of(f) && !Lan0Of(f)->is_running; }));
  EXPECT_TRUE(events->TryRecv().has_value());
  const std::vector<std::string> logged = lines_.Take();
  auto changed = std::ranges::find(logged, "Network | DEBUG | Network snapshot changed");
  ASSERT_NE(changed, logged.end());
  ASSERT_NE(changed + 1, logged.end());
  EXPECT_NE((changed + 1)->find("lan0"), std::string::npos) << *(changed + 1);
}

}  // namespace
}  // namespace cv::component::network
