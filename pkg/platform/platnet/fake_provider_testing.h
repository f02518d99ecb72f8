// For tests: a provider whose answers the test sets, and a snapshot builder.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "pkg/platform/platnet/provider.h"

namespace cv::platnet::testing {

// A snapshot with one physical, running interface per name, each with the given address.
inline Snapshot SnapshotOf(std::vector<std::pair<std::string, std::string>> interfaces,
                           std::uint64_t rx_bytes = 0) {
  Snapshot snapshot;
  for (auto& [name, prefix] : interfaces) {
    Interface interface;
    interface.name = name;
    interface.kind = std::string(kKindPhysical);
    interface.is_up = interface.is_running = true;
    interface.addresses = {base::MustParsePrefix(prefix)};
    interface.metrics.rx_bytes = rx_bytes;
    snapshot.interfaces.push_back(std::move(interface));
  }
  return snapshot;
}

inline RouteDecision Decision(std::string_view target, std::string_view interface,
                              std::string_view source, std::string_view gateway = "") {
  RouteDecision decision;
  decision.target = base::MustParseAddr(target);
  decision.interface_name = std::string(interface);
  decision.source_address = base::MustParseAddr(source);
  if (!gateway.empty()) decision.gateway = base::MustParseAddr(gateway);
  return decision;
}

class FakeProvider : public Provider {
 public:
  void SetSnapshot(base::Result<platnet::Snapshot> snapshot) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(snapshot);
  }
  // The answer for destination; destinations without one fail with "no underlay route found".
  void SetRoute(const base::Addr& destination, base::Result<RouteDecision> decision) {
    std::lock_guard lock(mu_);
    routes_.insert_or_assign(destination, std::move(decision));
  }
  // Watch hands out this queue (or fails when none is set).
  void SetNotifications(base::ChanPtr<platnet::Snapshot> queue) {
    std::lock_guard lock(mu_);
    notifications_ = std::move(queue);
  }

  int route_calls() const { return route_calls_; }

  base::Result<RouteDecision> RouteTo(const base::Context&,
                                      const base::Addr& destination) override {
    ++route_calls_;
    std::lock_guard lock(mu_);
    auto found = routes_.find(destination);
    if (found == routes_.end()) return base::Error::New("no underlay route found");
    return found->second;
  }
  RouteResults RouteToMultiple(const base::Context& ctx,
                               const std::vector<base::Addr>& destinations) override {
    RouteResults results;
    for (const base::Addr& destination : destinations) {
      base::Result<RouteDecision> decision = RouteTo(ctx, destination);
      results.decisions.push_back(decision.value_or(RouteDecision{}));
      results.errors.push_back(decision.error());
    }
    return results;
  }
  base::Result<platnet::Snapshot> Snapshot(const base::Context&) override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  base::Result<base::ChanPtr<platnet::Snapshot>> Watch(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (!notifications_) return base::Error::New("native network notifications are not supported");
    return notifications_;
  }

 private:
  std::mutex mu_;
  base::Result<platnet::Snapshot> snapshot_ = platnet::Snapshot{};
  std::map<base::Addr, base::Result<RouteDecision>> routes_;
  base::ChanPtr<platnet::Snapshot> notifications_;
  std::atomic<int> route_calls_{0};
};

}  // namespace cv::platnet::testing
