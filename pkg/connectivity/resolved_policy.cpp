#include "pkg/connectivity/resolved_policy.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace cv::connectivity {
namespace {

// The fields a build sets, those that differ between two routes copied from one policy route.
bool SameStatus(const ResolvedPolicyRoute& a, const ResolvedPolicyRoute& b) {
  return a.availability == b.availability && a.blocked_by == b.blocked_by && a.active == b.active &&
         a.next_hop_peer_id == b.next_hop_peer_id && a.intent == b.intent &&
         a.policy_validity == b.policy_validity && a.operational_state == b.operational_state &&
         a.status_reason == b.status_reason &&
         a.suppressed_by_route_ids == b.suppressed_by_route_ids &&
         a.suppression_cause == b.suppression_cause;
}

bool SameStatus(const Target& a, const Target& b) {
  return a.availability == b.availability && a.activation == b.activation &&
         a.status_reason == b.status_reason;
}

// The lists equal; for lists copied from one policy (same_origin), by the fields a build sets.
template <class T>
bool EqualLists(const std::vector<T>& a, const std::vector<T>& b, bool same_origin) {
  if (!same_origin) return a == b;
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const T& x, const T& y) { return SameStatus(x, y); });
}

// Everything but the four counters and the peers.
bool EqualWithoutCountersAndPeers(const ResolvedPolicySnapshot& a,
                                  const ResolvedPolicySnapshot& b) {
  const bool same_origin = a.origin.SameAs(b.origin);
  return a.local_node_id == b.local_node_id && a.local_address == b.local_address &&
         EqualLists(a.targets, b.targets, same_origin) &&
         EqualLists(a.routes, b.routes, same_origin) && a.local_networks == b.local_networks &&
         a.selected_target_ids == b.selected_target_ids && a.diagnostics == b.diagnostics;
}

bool EqualWithoutTelemetry(const ResolvedPeer& a, const ResolvedPeer& b) {
  // Most peers' telemetry is unchanged: those compare without a copy.
  if (a.latency == b.latency && a.throughput == b.throughput) return a == b;
  ResolvedPeer b_with_a_telemetry = b;
  b_with_a_telemetry.latency = a.latency;
  b_with_a_telemetry.throughput = a.throughput;
  return a == b_with_a_telemetry;
}

template <class T, class Pred>
std::vector<T> CopyIf(const std::vector<T>& items, Pred pred) {
  std::vector<T> out;
  std::copy_if(items.begin(), items.end(), std::back_inserter(out), pred);
  return out;
}

}  // namespace

bool PolicyOrigin::Is(const std::shared_ptr<const void>& policy) const {
  return policy != nullptr && !policy_.owner_before(policy) && !policy.owner_before(policy_);
}

bool PolicyOrigin::SameAs(const PolicyOrigin& other) const {
  const std::weak_ptr<const void> none;
  const bool set = policy_.owner_before(none) || none.owner_before(policy_);
  return set && !policy_.owner_before(other.policy_) && !other.policy_.owner_before(policy_);
}

PeerRequirement PeerRequirement::Merge(const PeerRequirement& other) const {
  return {permanent_route || other.permanent_route, local_selection || other.local_selection,
          remote_request || other.remote_request};
}

RouteIntent RouteIntent::Merge(const RouteIntent& other) const {
  return {permanent_route || other.permanent_route, local_selection || other.local_selection,
          remote_request || other.remote_request};
}

connectivity::PeerRequirement RouteIntent::PeerRequirement() const {
  return {permanent_route, local_selection, remote_request};
}

bool ResolvedPeer::IsUsable() const {
  return tunnel_configured && address.IsValid() && link_state == kPeerLinkStateUp;
}

bool ResolvedPolicyRoute::IsDesired() const {
  return policy_validity == kPolicyValidityValid && intent.Any();
}

bool ResolvedPolicyRoute::IsOperational() const {
  return IsDesired() && operational_state == kRouteOperationalStateReady;
}

bool ResolvedPolicySnapshot::EqualContent(const ResolvedPolicySnapshot& other) const {
  return manifest_generation == other.manifest_generation &&
         intent_generation == other.intent_generation &&
         peer_facts_generation == other.peer_facts_generation && peers == other.peers &&
         EqualWithoutCountersAndPeers(*this, other);
}

bool ResolvedPolicySnapshot::EqualNotificationContent(const ResolvedPolicySnapshot& other) const {
  return std::equal(peers.begin(), peers.end(), other.peers.begin(), other.peers.end(),
                    EqualWithoutTelemetry) &&
         EqualWithoutCountersAndPeers(*this, other);
}

std::vector<ResolvedPolicyRoute> ResolvedPolicySnapshot::DesiredRoutes() const {
  return CopyIf(routes, [](const ResolvedPolicyRoute& route) { return route.IsDesired(); });
}

std::vector<ResolvedPolicyRoute> ResolvedPolicySnapshot::OperationalRoutes() const {
  return CopyIf(routes, [](const ResolvedPolicyRoute& route) { return route.IsOperational(); });
}

std::vector<ResolvedLocalNetwork> ResolvedPolicySnapshot::DesiredLocalNetworks() const {
  return CopyIf(local_networks,
                [](const ResolvedLocalNetwork& network) { return network.IsDesired(); });
}

std::vector<ResolvedPeer> ResolvedPolicySnapshot::DesiredPeers() const {
  return CopyIf(peers, [](const ResolvedPeer& peer) { return peer.requirement.Any(); });
}

std::optional<ResolvedPeer> ResolvedPolicySnapshot::PeerByID(std::string_view node_id) const {
  auto it = std::find_if(peers.begin(), peers.end(),
                         [&](const ResolvedPeer& peer) { return peer.node_id == node_id; });
  if (it == peers.end()) return std::nullopt;
  return *it;
}

std::vector<Target> ResolvedPolicySnapshot::SelectedTargets() const {
  std::unordered_set<std::string_view> selected(selected_target_ids.begin(),
                                                selected_target_ids.end());
  return CopyIf(targets, [&](const Target& target) { return selected.contains(target.id); });
}

bool ResolvedPolicySnapshot::IsSourceSide(const PolicyRoute& route) const {
  return !local_node_id.empty() && local_node_id == route.src_node_id;
}

bool ResolvedPolicySnapshot::IsDestinationSide(const PolicyRoute& route) const {
  return !local_node_id.empty() && local_node_id == route.dst_node_id;
}

connectivity::RouteDirection ResolvedPolicySnapshot::RouteDirection(
    const PolicyRoute& route) const {
  bool source = IsSourceSide(route);
  bool destination = IsDestinationSide(route);
  std::string_view direction = kRouteDirectionUnknown;
  if (source && destination) {
    direction = kRouteDirectionLocal;
  } else if (source) {
    direction = kRouteDirectionOutbound;
  } else if (destination) {
    direction = kRouteDirectionInbound;
  }
  return connectivity::RouteDirection(direction);
}

}  // namespace cv::connectivity
