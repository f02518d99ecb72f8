// Test doubles of this package: policy and network services the test sets, a scanner and a
// local probe whose answers the test chooses, and a fixture with a runtime context over a
// temporary folder, a manual clock and a component wired to them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/filestore/paths.h"
#include "pkg/runtime/component/networkinventory/component.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"

namespace cv::component::networkinventory::testing {

class FakeNetworks final : public runshared::NetworkService {
 public:
  base::Error AttachNetwork(const std::string&, const std::string&, const std::string&,
                            const runshared::AttachedNetworkSource&) override {
    return {};
  }
  base::Error DetachNetwork(const std::string&) override { return {}; }
  std::vector<runshared::AttachedNetwork> GetAttachedNetworks() const override { return {}; }
  runshared::DiscoveredNetworkFacts GetDiscoveredNetworks() const override {
    return GetNetworkSnapshot().discovered;
  }
  std::vector<runshared::LocalNetworkFacts> GetLocalNetworkFacts() const override { return {}; }
  runshared::NetworkSnapshot GetNetworkSnapshot() const override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  std::pair<runshared::NetworkSubscriberID, base::ChanPtr<runshared::NetworkChangedEvent>>
  Subscribe(bool initial) override {
    auto events = base::MakeChan<runshared::NetworkChangedEvent>(1);
    if (initial) (void)events->TrySend({});
    std::lock_guard lock(mu_);
    subscribers_[++last_id_] = events;
    return {last_id_, events};
  }
  void Unsubscribe(runshared::NetworkSubscriberID id) override {
    std::lock_guard lock(mu_);
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      it->second->Close();
      subscribers_.erase(it);
    }
  }
  void Set(runshared::NetworkSnapshot snapshot) {
    std::vector<base::ChanPtr<runshared::NetworkChangedEvent>> targets;
    {
      std::lock_guard lock(mu_);
      snapshot_ = std::move(snapshot);
      for (auto& [id, events] : subscribers_) targets.push_back(events);
    }
    for (auto& events : targets) (void)events->TrySend({});
  }

 private:
  mutable std::mutex mu_;
  runshared::NetworkSnapshot snapshot_;
  runshared::NetworkSubscriberID last_id_ = 0;
  std::map<runshared::NetworkSubscriberID, base::ChanPtr<runshared::NetworkChangedEvent>>
      subscribers_;
};

// Counts what runs at once: Enter/Leave around each operation.
struct Concurrency {
  std::mutex mu;
  int now = 0;
  int max = 0;
  int total = 0;
  void Enter() {
    std::lock_guard lock(mu);
    max = std::max(max, ++now);
    ++total;
  }
  void Leave() {
    std::lock_guard lock(mu);
    --now;
  }
  int Max() {
    std::lock_guard lock(mu);
    return max;
  }
  int Total() {
    std::lock_guard lock(mu);
    return total;
  }
};

// A supported scanner over a fixed neighbour table: every touched address in `live` answers
// with its MAC; TCP ports in `open` answer "open". Each operation takes `hold` on the clock,
// honouring cancellation unless ignore_cancel.
class FakeScanner final : public NetworkScanner {
 public:
  explicit FakeScanner(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}

  std::map<std::string, std::string> live;  // address to MAC
  std::map<std::string, std::vector<std::string>> ptr_names;
  std::map<std::string, std::vector<std::string>> mdns_names;  // the answers to mDNS
  std::set<std::uint16_t> open;
  base::Duration hold{};
  bool ignore_cancel = false;
  Concurrency touches, probes, ptrs, mdns;

  Task<base::Result<std::vector<platdiscovery::HostnameObservation>>> DiscoverMDNS(
      base::Context ctx, ScanAttachment, std::vector<base::Addr> addresses) override {
    mdns.Enter();
    co_await Hold(ctx);
    mdns.Leave();
    std::vector<platdiscovery::HostnameObservation> out;
    for (const base::Addr& address : addresses) {
      auto it = mdns_names.find(address.String());
      if (it != mdns_names.end()) out.push_back({address, it->second});
    }
    co_return out;
  }
  Task<std::vector<std::string>> LookupPTR(base::Context ctx, ScanAttachment, base::Addr address,
                                           std::vector<platdiscovery::Resolver>) override {
    ptrs.Enter();
    co_await Hold(ctx);
    ptrs.Leave();
    auto it = ptr_names.find(address.String());
    co_return it == ptr_names.end() ? std::vector<std::string>{} : it->second;
  }
  Task<base::Result<std::vector<platdiscovery::Neighbor>>> Neighbors(base::Context,
                                                                     ScanAttachment) override {
    std::vector<platdiscovery::Neighbor> out;
    for (const auto& [address, mac] : live) {
      out.push_back({base::MustParseAddr(address), mac, true});
    }
    co_return out;
  }
  Task<platdiscovery::TCPProbeResult> ProbeTCP(base::Context ctx, ScanAttachment,
                                               base::Addr address, std::uint16_t port) override {
    probes.Enter();
    co_await Hold(ctx);
    probes.Leave();
    if (!live.contains(address.String())) co_return platdiscovery::TCPProbeResult{"unknown", false};
    co_return open.contains(port) ? platdiscovery::TCPProbeResult{"open", true}
                                  : platdiscovery::TCPProbeResult{"closed", true};
  }
  bool Supported() const override { return true; }
  Task<base::Error> Touch(base::Context, ScanAttachment, base::Addr) override {
    touches.Enter();
    touches.Leave();
    co_return base::Error();
  }

 private:
  Task<void> Hold(base::Context ctx) {
    if (hold <= base::Duration::zero()) co_return;
    // A named context: GCC 12 mishandles a temporary made in a co_await's arguments.
    const base::Context wait_ctx = ignore_cancel ? base::Background() : ctx;
    (void)co_await utils::AsyncSleepOn(*clock_, wait_ctx, hold);
  }
  std::shared_ptr<base::ManualClock> clock_;
};

// Polls until pred holds; fails the test after a minute (never reached when the code works).
inline bool Eventually(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// node-b's permanent TCP route to "net" n1 on node-a over prefix, ready.
inline connectivity::ResolvedPolicySnapshot LanPolicy(const std::string& prefix) {
  connectivity::ResolvedPolicySnapshot p;
  p.local_node_id = "node-a";
  connectivity::Target t;
  t.id = "t-lan";
  t.label = "LAN";
  t.dst = {"net", "n1"};
  p.targets = {t};
  connectivity::ResolvedPolicyRoute r;
  r.id = "r1";
  r.target_id = "t-lan";
  r.dst = {"net", "n1"};
  r.src_node_id = "node-b";
  r.dst_node_id = "node-a";
  r.dst_prefixes = {base::MustParsePrefix(prefix)};
  r.traffic_selector.protocol = "tcp";
  r.connectivity_class = "permanent";
  r.policy_validity = "valid";
  r.operational_state = "ready";
  r.intent.permanent_route = true;
  p.routes = {r};
  return p;
}

inline Binding AcceptingBinding() {
  const auto accept = [](std::string_view) { return base::Error(); };
  return {
      base::MakeChan<std::string>(256), base::MakeChan<uplink::RPCAction>(64), accept, accept, {}};
}

class InventoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::InitLogger({logging::WithLevel(logging::kFatalLevel)}); }

  void SetUp() override {
    if (!cryptography::testing::IsExecutable(runshared::testing::kOpenssl)) {
      GTEST_SKIP() << "openssl is missing";
    }
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path(), "node-a"));
    cfg_.inventory_scan = system::InventoryScanScope(system::kInventoryScanLocalNode);
    cfg_.inventory_scan_ports = {22, 80, 443, 8443};
  }

  // The context and component; write and read, when set, replace the file write and read.
  void MakeInventory(Dependencies deps = {}, filestore::WriteFileFunc write = {},
                     filestore::ReadFileFunc read = {}) {
    filestore::RuntimePaths paths = runshared::testing::PathsIn(dir_.path());
    if (write) paths.write_file = std::move(write);
    if (read) paths.read_file = std::move(read);
    auto context =
        runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg_, paths);
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    context_->connectivity.Fill(connectivity_);
    context_->networks.Fill(networks_);
    if (!deps.clock) deps.clock = clock_;
    if (!deps.random) deps.random = [](std::int64_t) { return 0; };
    if (component_) component_->CleanupAsync();
    component_ = NewComponent(context_, std::move(deps));
    component_->Init(AcceptingBinding());
    ASSERT_FALSE(component_->SetupAsync());
  }

  void TearDown() override {
    if (!component_) return;
    component_->CleanupAsync();  // the slot holds it until then
    // Jobs that end on executor threads may hold the component a while longer (a probe that
    // ignores cancellation ends only as time moves); its destructor joins its write threads,
    // which must end before the test does.
    std::weak_ptr<Component> alive = std::exchange(component_, nullptr);
    EXPECT_TRUE(Eventually([&] {
      clock_->Advance(std::chrono::seconds(1));
      return alive.expired();
    }));
  }

  std::string CacheFile() const {
    return (dir_.path() / "state" / "network-inventory.json").string();
  }

  // A policy in which this node (node-a, 100.64.0.5) is the target "t-node" of node-b.
  static connectivity::ResolvedPolicySnapshot NodePolicy(std::vector<std::uint16_t> ports) {
    connectivity::ResolvedPolicySnapshot p;
    p.local_node_id = "node-a";
    p.local_address = base::MustParseAddr("100.64.0.5");
    connectivity::Target target;
    target.id = "t-node";
    target.label = " Node A ";
    target.dst = {"node", "node-a"};
    p.targets.push_back(target);
    connectivity::ResolvedPolicyRoute r;
    r.id = "r1";
    r.src_node_id = "node-b";
    r.dst_node_id = "node-a";
    r.dst = {"node", "node-a"};
    r.target_id = "t-node";
    r.dst_prefixes = {base::MustParsePrefix("100.64.0.5/32")};
    r.traffic_selector.protocol = "tcp";
    for (std::uint16_t port : ports) r.traffic_selector.destination_ports.push_back({port, 0});
    r.connectivity_class = "permanent";
    r.policy_validity = "valid";
    r.operational_state = "ready";
    r.intent.permanent_route = true;
    p.routes.push_back(r);
    return p;
  }

  std::optional<TargetRecord> Target(const std::string& id) const {
    PersistedInventory cache = component_->CacheCopy();
    if (!cache.targets || !cache.targets->contains(id)) return std::nullopt;
    return cache.targets->at(id);
  }

  cryptography::testing::TempDir dir_;
  system::SystemCfg cfg_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<FakeNetworks> networks_ = std::make_shared<FakeNetworks>();
  std::shared_ptr<runshared::Context> context_;
  std::shared_ptr<Component> component_;
  component::testing::LogLines lines_;
};

}  // namespace cv::component::networkinventory::testing
