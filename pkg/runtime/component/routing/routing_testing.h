// Fixtures of the routing package's tests: policy snapshots, the log records of a test, a tunnel
// service the test drives, and a route manager that fails the calls it is told to.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "logging/config.h"
#include "logging/stream.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platrt/route_manager.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component::routing::testing {

inline constexpr const char* kSelf = "node-self";

inline connectivity::ResolvedPeer Peer(const std::string& id, const std::string& address) {
  connectivity::ResolvedPeer peer;
  peer.node_id = id;
  if (!address.empty()) peer.address = base::MustParseAddr(address);
  peer.tunnel_configured = true;
  peer.link_state = std::string(connectivity::kPeerLinkStateUp);
  return peer;
}

// An operational route from this node to a network, through next_hop.
inline connectivity::ResolvedPolicyRoute NetRoute(const std::string& id,
                                                  const std::vector<std::string>& destinations,
                                                  const std::string& next_hop) {
  connectivity::ResolvedPolicyRoute route;
  route.id = id;
  route.src_node_id = kSelf;
  route.dst_node_id = next_hop;
  route.src = {"node", kSelf};
  route.dst = {"net", "net-" + id};
  for (const std::string& text : destinations) {
    route.dst_prefixes.push_back(base::MustParsePrefix(text));
  }
  route.next_hop_peer_id = next_hop;
  route.policy_validity = std::string(connectivity::kPolicyValidityValid);
  route.operational_state = std::string(connectivity::kRouteOperationalStateReady);
  route.intent.permanent_route = true;
  return route;
}

inline connectivity::ResolvedPolicySnapshot Policy(
    std::vector<connectivity::ResolvedPolicyRoute> routes,
    std::vector<connectivity::ResolvedPeer> peers) {
  connectivity::ResolvedPolicySnapshot snapshot;
  snapshot.generation = 7;
  snapshot.local_node_id = kSelf;
  snapshot.routes = std::move(routes);
  snapshot.peers = std::move(peers);
  return snapshot;
}

inline platrt::IncludedRoute Included(const std::string& destination, const std::string& next_hop) {
  return {base::MustParsePrefix(destination), base::MustParseAddr(next_hop)};
}

// The records logged while it lives, from trace level up, as "LEVEL message".
class LogRecords {
 public:
  LogRecords() {
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 8192, logging::kTraceLevel, {});
  }
  ~LogRecords() { cancel_(); }

  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    while (std::optional<logging::Record> r = records_->TryRecv()) {
      lines.push_back(r->level.CapitalString() + " " + r->message);
    }
    return lines;
  }
  // The taken lines that contain text.
  std::vector<std::string> Matching(std::string_view text) {
    std::vector<std::string> found;
    for (std::string& line : Take()) {
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
};

// A tunnel service whose snapshot the test sets; Set notifies every subscriber, Close closes
// their queues.
class FakeTunnel final : public runshared::TunnelService {
 public:
  runshared::TunnelSnapshot GetTunnelSnapshot() const override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  std::pair<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>> Subscribe(
      bool initial) override {
    auto events = base::MakeChan<runshared::TunnelChangedEvent>(1);
    std::lock_guard lock(mu_);
    if (closed_) {
      events->Close();
      return {++last_id_, events};
    }
    if (initial) (void)events->TrySend({});
    subscribers_[++last_id_] = events;
    return {last_id_, events};
  }
  void Unsubscribe(runshared::TunnelSubscriberID id) override {
    std::lock_guard lock(mu_);
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      it->second->Close();
      subscribers_.erase(it);
    }
  }

  // A new state; the generation rises.
  void Set(const std::string& state, const std::string& interface_name,
           const std::string& address) {
    std::vector<base::ChanPtr<runshared::TunnelChangedEvent>> targets;
    {
      std::lock_guard lock(mu_);
      snapshot_.generation++;
      snapshot_.state = state;
      snapshot_.interface_name = interface_name;
      snapshot_.address = address.empty() ? base::Prefix() : base::MustParsePrefix(address);
      for (auto& [id, events] : subscribers_) targets.push_back(events);
    }
    for (auto& events : targets) (void)events->TrySend({});
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, events] : subscribers_) events->Close();
    subscribers_.clear();
  }
  std::size_t Subscribers() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  mutable std::mutex mu_;
  runshared::TunnelSnapshot snapshot_{0, "starting", "", {}, "", {}};
  runshared::TunnelSubscriberID last_id_ = 0;
  std::map<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>>
      subscribers_;
  bool closed_ = false;
};

// A route manager in front of a real one: records the calls ("clear", "set 10.0.0.0/8 via
// 100.64.0.2, ...", "activate tun0 100.64.0.1/10"), fails the calls of a kind ("clear", "set",
// "activate") that Fail asks for with "injected failure", and lets a test wait for calls.
class RecordingRoutes final : public platrt::Manager {
 public:
  explicit RecordingRoutes(std::shared_ptr<platrt::Manager> real) : real_(std::move(real)) {}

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

  base::Result<std::shared_ptr<platnet::ExcludedRouteLease>> AcquireExcludedRoute(
      const base::Context& ctx, const base::Prefix& prefix) override {
    return real_->AcquireExcludedRoute(ctx, prefix);
  }
  base::Error ClearActiveTunnel(const base::Context& ctx) override {
    return Call("clear", "clear", [&] { return real_->ClearActiveTunnel(ctx); });
  }
  platrt::RoutesSnapshot GetRoutes() override { return real_->GetRoutes(); }
  base::Error Reset(const base::Context& ctx) override { return real_->Reset(ctx); }
  base::Error SetActiveTunnel(const base::Context& ctx, const std::string& name,
                              const base::Prefix& address) override {
    return Call("activate", "activate " + name + " " + address.String(),
                [&] { return real_->SetActiveTunnel(ctx, name, address); });
  }
  base::Error SetExcludedRoutes(const base::Context& ctx,
                                const std::vector<base::Prefix>& prefixes) override {
    return real_->SetExcludedRoutes(ctx, prefixes);
  }
  base::Error SetIncludedRoutes(const base::Context& ctx,
                                const std::vector<platrt::IncludedRoute>& routes) override {
    std::string call = "set";
    for (std::size_t i = 0; i < routes.size(); ++i) {
      call += (i == 0 ? " " : ", ") + routes[i].destination.String() + " via " +
              routes[i].next_hop.String();
    }
    return Call("set", std::move(call), [&] { return real_->SetIncludedRoutes(ctx, routes); });
  }
  base::Error SetLocalNetworks(const base::Context& ctx,
                               const std::vector<base::Prefix>& prefixes) override {
    return real_->SetLocalNetworks(ctx, prefixes);
  }
  void SetUnderlayRouter(std::shared_ptr<platrt::UnderlayRouter> router) override {
    real_->SetUnderlayRouter(std::move(router));
  }

 private:
  // Runs the call (or fails it as asked), then records it: a recorded call has returned.
  base::Error Call(const std::string& kind, std::string call,
                   const std::function<base::Error()>& run) {
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = failures_.find(kind); it != failures_.end() && it->second > 0) {
        --it->second;
        fail = true;
      }
    }
    base::Error err = fail ? base::Error::New("injected failure") : run();
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
    return err;
  }

  const std::shared_ptr<platrt::Manager> real_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, int> failures_;
};

}  // namespace cv::component::routing::testing
