// Fixtures of the masquerading package's tests: routes into this node's networks, and a
// masquerading manager that keeps what it is given, records the calls and fails the calls it is
// told to.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platmasq/manager.h"
#include "pkg/platform/platmasq/rule.h"

namespace cv::component::masquerading::testing {

inline constexpr const char* kSelf = "node-self";

// An operational route from a peer to a network behind this node.
inline connectivity::ResolvedPolicyRoute InboundNetRoute(
    const std::string& id, const std::vector<std::string>& packet_destinations) {
  connectivity::ResolvedPolicyRoute route;
  route.id = id;
  route.src_node_id = "peer-a";
  route.dst_node_id = kSelf;
  route.src = {"node", "peer-a"};
  route.dst = {"net", "net-" + id};
  for (const std::string& text : packet_destinations) {
    route.packet_dst_prefixes.push_back(base::MustParsePrefix(text));
  }
  route.policy_validity = std::string(connectivity::kPolicyValidityValid);
  route.operational_state = std::string(connectivity::kRouteOperationalStateReady);
  route.intent.permanent_route = true;
  return route;
}

inline connectivity::ResolvedPolicySnapshot InboundPolicy(
    std::vector<connectivity::ResolvedPolicyRoute> routes) {
  connectivity::ResolvedPolicySnapshot snapshot;
  snapshot.local_node_id = kSelf;
  snapshot.routes = std::move(routes);
  return snapshot;
}

// Records the calls ("clear", "set <tunnel> -> 10.0.0.0/8 (destination-side), ...",
// "activate tun0 100.64.0.1/10", "reset"), fails the calls of a kind ("clear", "set",
// "activate", "reset") that Fail asks for with "injected failure", and reports the staged rules
// as applied on the active tunnel.
class RecordingMasquerading final : public platmasq::Manager {
 public:
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Waits until n calls were recorded since the last TakeCalls.
  void AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }
  void Fail(const std::string& kind, int times) {
    std::lock_guard lock(mu_);
    failures_[kind] = times;
  }

  std::vector<platmasq::AppliedRuleSnapshot> AppliedRules() override {
    std::lock_guard lock(mu_);
    std::vector<platmasq::AppliedRuleSnapshot> out;
    if (active_.empty()) return out;
    for (const platmasq::Rule& rule : staged_) out.push_back({rule, active_});
    return out;
  }
  base::Error ClearActiveTunnel(const base::Context&) override {
    return Call("clear", "clear", [&] { active_.clear(); });
  }
  base::Error Reset(const base::Context&) override {
    return Call("reset", "reset", [&] {
      active_.clear();
      staged_.clear();
    });
  }
  base::Error SetActiveTunnel(const base::Context&, std::string_view interface_name,
                              const base::Prefix& address) override {
    return Call("activate", "activate " + std::string(interface_name) + " " + address.String(),
                [&] { active_ = std::string(interface_name); });
  }
  base::Error SetRules(const base::Context&, const std::vector<platmasq::Rule>& rules) override {
    std::string call = "set";
    for (std::size_t i = 0; i < rules.size(); ++i) {
      call += (i == 0 ? " " : ", ") + rules[i].String();
    }
    return Call("set", std::move(call), [&] { staged_ = rules; });
  }

 private:
  // Applies the call (or fails it as asked), then records it: a recorded call has returned.
  template <class Apply>
  base::Error Call(const std::string& kind, std::string call, Apply apply) {
    base::Error err;
    {
      std::lock_guard lock(mu_);
      if (auto it = failures_.find(kind); it != failures_.end() && it->second > 0) {
        --it->second;
        err = base::Error::New("injected failure");
      } else {
        apply();
      }
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
    return err;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, int> failures_;
  std::vector<platmasq::Rule> staged_;
  std::string active_;  // the active tunnel's interface, empty while none
};

}  // namespace cv::component::masquerading::testing
