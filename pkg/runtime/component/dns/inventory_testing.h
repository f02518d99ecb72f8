// Test doubles for the inventory mirror: a scripted network inventory service that can hold its
// callers until released, pages and devices, and policy snapshots whose routes yield views.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/manual_clock.h"
#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/networkinventory/records.h"
#include "pkg/runtime/component/dns/inventory_mirror.h"
#include "pkg/runtime/runshared/services/network_inventory_service.h"

namespace cv::component::dns::testing {

inline networkinventory::Device InventoryDevice(std::string address,
                                                std::vector<std::string> hostnames,
                                                std::string mac = {},
                                                std::string state = "online") {
  networkinventory::Device d;
  d.id = address;
  d.address = std::move(address);
  d.hostnames = std::move(hostnames);
  d.mac = std::move(mac);
  d.state = std::move(state);
  return d;
}

// The pages a well-behaved provider gives for query over devices, as network network_id named
// name.
inline networkinventory::Page InventoryPage(const networkinventory::Query& query,
                                            const std::string& network_id, const std::string& name,
                                            const std::vector<networkinventory::Device>& devices,
                                            std::uint64_t generation = 1) {
  networkinventory::Page p;
  p.target_id = query.target_id;
  p.src_node_id = query.dst_serial;
  p.dst_node_id = query.dst_serial;
  p.destination = {"net", network_id, name, {}};
  p.generation = generation;
  const std::size_t from =
      std::min<std::size_t>(static_cast<std::size_t>(query.offset), devices.size());
  const std::size_t to =
      std::min<std::size_t>(from + static_cast<std::size_t>(query.limit), devices.size());
  p.devices.assign(devices.begin() + static_cast<std::ptrdiff_t>(from),
                   devices.begin() + static_cast<std::ptrdiff_t>(to));
  p.page.offset = query.offset;
  p.page.limit = query.limit;
  p.page.total = static_cast<std::int64_t>(devices.size());
  p.page.has_more = to < devices.size();
  if (p.page.has_more) p.page.next_offset = static_cast<std::int64_t>(to);
  return p;
}

class FakeInventoryService final : public runshared::NetworkInventoryService {
 public:
  using Script =
      std::function<base::Result<networkinventory::Page>(const networkinventory::Query&)>;

  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Held: calls wait until Release or until their context ends (then fail with its error).
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::vector<networkinventory::Query> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Blocks, without a limit of its own, until n calls are waiting while held.
  void WaitForHeld(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  // Blocks until n calls have been made in all.
  void WaitForCalls(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

  base::Result<networkinventory::LocalPage> ListLocalDevices(
      const base::Context&, const networkinventory::LocalQuery&) override {
    return base::Error::New("not served");
  }

  base::Result<networkinventory::Page> QueryDevices(const base::Context& ctx,
                                                    const networkinventory::Query& query) override {
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    Script script;
    {
      std::unique_lock lock(mu_);
      ++calls_;
      ++running_;
      max_running_ = std::max(max_running_, running_);
      queries_.push_back(query);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
      --waiting_;
      script = script_;
    }
    base::Result<networkinventory::Page> out =
        ctx.Done() ? base::Result<networkinventory::Page>(ctx.Err())
        : script   ? script(query)
                   : base::Result<networkinventory::Page>(base::Error::New("no script"));
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  bool held_ = false;
  int calls_ = 0;
  int running_ = 0;
  int max_running_ = 0;
  int waiting_ = 0;
  std::vector<networkinventory::Query> queries_;
};

// A route of local node "self" into network network_id named name behind provider, through
// target, that yields a view.
inline connectivity::ResolvedPolicyRoute InventoryRoute(
    const std::string& network_id, const std::string& name, const std::string& provider,
    const std::string& target, const std::string& prefix = "192.168.1.0/24") {
  connectivity::ResolvedPolicyRoute r;
  r.id = network_id + "-" + provider + "-" + target;
  r.src_node_id = "self";
  r.dst_node_id = provider;
  r.src = {"node", "self"};
  r.dst = {"net", network_id};
  r.destination_network_name = name;
  r.target_id = target;
  r.dst_prefixes = {base::MustParsePrefix(prefix)};
  r.connectivity_class = std::string(connectivity::kConnectivityClassPermanent);
  r.intent.permanent_route = true;
  r.policy_validity = std::string(connectivity::kPolicyValidityValid);
  r.operational_state = std::string(connectivity::kRouteOperationalStateReady);
  return r;
}

inline connectivity::ResolvedPolicySnapshot InventorySnapshot(
    std::uint64_t generation, std::vector<connectivity::ResolvedPolicyRoute> routes) {
  connectivity::ResolvedPolicySnapshot s;
  s.generation = generation;
  s.local_node_id = "self";
  s.routes = std::move(routes);
  return s;
}

// A mirror on a manual clock whose wake-ups run on the waking thread; WaitUntil re-checks its
// condition after each of them, and every refresh ends with one.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirror_ = NetworkInventoryMirror::New({clock_, [this](std::function<void()> fn) {
                                             fn();
                                             {
                                               std::lock_guard lock(mu_);
                                               ++wakes_;
                                             }
                                             cv_.notify_all();
                                           }});
  }
  void TearDown() override {
    service_->Release();
    mirror_->Close();
  }

  // Blocks until pred holds, looking again after every wake-up of the mirror.
  void WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, pred);
  }
  // The diagnostics of the one view of network "lan".
  NetworkInventoryViewDiagnostic LanView() const {
    for (const NetworkInventoryZoneDiagnostic& z : mirror_->Snapshot()) {
      if (z.network_id == "lan" && !z.views.empty()) return z.views.front();
    }
    return {};
  }
  // Serves devices for network "lan" named "lan.example".
  void Serve(std::vector<networkinventory::Device> devices) {
    service_->SetScript([devices = std::move(devices)](const networkinventory::Query& q) {
      return base::Result<networkinventory::Page>(InventoryPage(q, "lan", "lan.example", devices));
    });
  }
  void StartLan(std::uint64_t generation = 7) {
    mirror_->SetService(service_);
    mirror_->Reconcile(
        InventorySnapshot(generation, {InventoryRoute("lan", "lan.example", "a", "b")}));
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<FakeInventoryService> service_ = std::make_shared<FakeInventoryService>();
  std::shared_ptr<NetworkInventoryMirror> mirror_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

}  // namespace cv::component::dns::testing
