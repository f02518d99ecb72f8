// For this package's tests: a host network manager whose snapshots and routes the test sets,
// and a component over it in a temporary state folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/runtime/component/network/component.h"
#include "pkg/runtime/component/testing_util.h"

namespace cv::component::network::testing {

class FakeNetworkManager : public platnet::Manager {
 public:
  void SetSnapshot(platnet::Snapshot snapshot) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(snapshot);
  }
  // Hands snapshot to the subscribers as the manager would publish it.
  void Publish(platnet::Snapshot snapshot) {
    std::lock_guard lock(mu_);
    snapshot_ = snapshot;
    for (const auto& queue : queues_) queue->TrySend(snapshot);
  }
  void SetRoute(std::string_view addr, platnet::RouteDecision decision) {
    std::lock_guard lock(mu_);
    routes_.insert_or_assign(base::MustParseAddr(addr), std::move(decision));
  }

  std::shared_ptr<platnet::Dialer> Dialer() override { return nullptr; }
  base::Result<platnet::RouteDecision> RouteTo(const base::Context&,
                                               const platnet::RouteTarget& target) override {
    std::lock_guard lock(mu_);
    const auto* addr = std::get_if<base::Addr>(&target);
    if (addr != nullptr) {
      if (auto it = routes_.find(*addr); it != routes_.end()) return it->second;
    }
    return base::Error::New("no underlay route found");
  }
  platnet::RouteResults RouteToMultiple(const base::Context&,
                                        const std::vector<base::Addr>&) override {
    return {};
  }
  platnet::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  base::Error Start(const base::Context&) override { return {}; }
  void Stop() override {}
  std::pair<base::ChanPtr<platnet::Snapshot>, platnet::StopFunc> Subscribe(const base::Context&,
                                                                           int) override {
    std::lock_guard lock(mu_);
    auto queue = base::MakeChan<platnet::Snapshot>(32);
    queue->TrySend(snapshot_);
    queues_.push_back(queue);
    return {queue, [queue] { queue->Close(); }};
  }
  base::Result<platnet::StopFunc> WatchRoute(const base::Context&, const platnet::RouteTarget&,
                                             platnet::RouteChangeCallback) override {
    return base::Error::New("not supported");
  }
  base::Result<std::vector<platnet::StopFunc>> WatchRouteMultiple(
      const base::Context&, const std::vector<base::Addr>&,
      std::vector<platnet::RouteChangeCallback>) override {
    return base::Error::New("not supported");
  }

 private:
  std::mutex mu_;
  platnet::Snapshot snapshot_;
  std::map<base::Addr, platnet::RouteDecision> routes_;
  std::vector<base::ChanPtr<platnet::Snapshot>> queues_;
};

// One complete snapshot: an interface per row with its addresses and gateways (address, mac).
struct InterfaceRow {
  std::string name;
  std::vector<std::string> addresses;
  std::vector<std::pair<std::string, std::string>> gateways = {};
  bool running = true;
};

inline platnet::Snapshot HostSnapshot(const std::vector<InterfaceRow>& rows) {
  platnet::Snapshot snapshot;
  snapshot.collection_complete = true;
  std::int64_t index = 1;
  for (const InterfaceRow& row : rows) {
    platnet::Interface interface;
    interface.name = row.name;
    interface.index = ++index;
    interface.kind = "physical";
    interface.is_up = true;
    interface.is_running = row.running;
    for (const std::string& a : row.addresses) {
      interface.addresses.push_back(base::MustParsePrefix(a));
    }
    for (const auto& [addr, mac] : row.gateways) {
      interface.gateways.push_back({base::MustParseAddr(addr), mac});
    }
    snapshot.interfaces.push_back(std::move(interface));
  }
  return snapshot;
}

class NetworkComponentTest : public component::testing::ComponentTest {
 protected:
  // The component in Setup state (Init'ed, in the Networks slot), not started.
  void Make(Dependencies deps = {}) {
    if (!deps.networking) deps.networking = manager_;
    component_ = NewComponentWith(context_, std::move(deps));
    Binding binding;
    binding.state_changed = notices_;
    component_->Init(std::move(binding));
    ASSERT_FALSE(component_->SetupAsync());
  }
  void TearDown() override {
    if (component_) {
      component_->StopAsync();
      component_->CleanupAsync();
      component_.reset();
    }
  }
  std::string StateFile() const { return StateDir() + "/network.json"; }
  std::string ReadStateFile() const {
    std::ifstream in(StateFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteStateFile(const std::string& text) const {
    std::ofstream(StateFile(), std::ios::binary) << text;
  }
  int TakeNotices() {
    int n = 0;
    while (notices_->TryRecv()) ++n;
    return n;
  }

  std::shared_ptr<FakeNetworkManager> manager_ = std::make_shared<FakeNetworkManager>();
  base::ChanPtr<std::string> notices_ = base::MakeChan<std::string>(64);
  std::shared_ptr<Component> component_;
};

}  // namespace cv::component::network::testing
