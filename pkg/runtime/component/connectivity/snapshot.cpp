#include "pkg/runtime/component/connectivity/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/observation_lookup.h"
#include "pkg/security/node.h"

namespace cv::component::connectivity {

namespace model = ::cv::connectivity;

namespace {

std::string_view OneOfOrUnknown(const std::string& value, std::string_view a, std::string_view b,
                                std::string_view unknown) {
  return value == a || value == b ? std::string_view(value) : unknown;
}

// Writes value into field unless it holds it already; whether it did.
template <class Field, class Value>
bool Held(Field& field, const Value& value) {
  if (field == value) return true;
  field = value;
  return false;
}

// Writes the facts of the node with this id and parsed address (invalid when none) and of its
// observation over peer, requirement cleared; whether peer held those facts already. No
// observation is the empty one.
bool WriteFacts(ResolvedPeer& peer, std::string_view id, const base::Addr& node_address,
                const runshared::PeerObservation& observation) {
  bool held = Held(peer.node_id, id);
  held = Held(peer.address, observation.tunnel_configured ? observation.address : node_address) &&
         held;
  held = Held(peer.online_state,
              OneOfOrUnknown(observation.online_state, model::kPeerOnlineStateOnline,
                             model::kPeerOnlineStateOffline, model::kPeerOnlineStateUnknown)) &&
         held;
  held = Held(peer.tunnel_configured, observation.tunnel_configured) && held;
  held = Held(peer.link_state,
              OneOfOrUnknown(observation.link_state, model::kPeerLinkStateUp,
                             model::kPeerLinkStateDown, model::kPeerLinkStateUnknown)) &&
         held;
  held = Held(peer.link_type, observation.link_type) && held;
  held = Held(peer.endpoint, observation.endpoint) && held;
  held = Held(peer.latency, observation.latency) && held;
  held = Held(peer.throughput, observation.throughput) && held;
  // Written whatever it held: times of one instant compare equal in any offset, which the record
  // keeps as observed.
  held = peer.link_toggle_time == observation.link_toggle_time && held;
  peer.link_toggle_time = observation.link_toggle_time;
  peer.requirement = {};
  return held;
}

std::string_view PolicyValidityOf(RouteAvailabilityWord availability) {
  if (availability == RouteAvailabilityWord::kBlocked) return model::kPolicyValidityBlocked;
  if (availability == RouteAvailabilityWord::kUnverified) return model::kPolicyValidityUnverified;
  return model::kPolicyValidityValid;
}

bool ByNodeID(const ResolvedPeer& a, const ResolvedPeer& b) { return a.node_id < b.node_id; }

// Of a route with this validity and operational state that ends here or not.
std::optional<model::ConnectivityStatusReason> RouteStatusReason(std::string_view policy_validity,
                                                                 std::string_view operational_state,
                                                                 bool ends_here,
                                                                 const ResolvedPeer* hop_peer) {
  if (policy_validity == model::kPolicyValidityBlocked) {
    return model::ConnectivityStatusReason{"route_conflict",
                                           "This target is blocked by another policy route."};
  }
  if (policy_validity == model::kPolicyValidityUnverified) {
    return model::ConnectivityStatusReason{"target_unverified",
                                           "Access to this target could not be verified."};
  }
  if (operational_state != model::kRouteOperationalStateWaitingForPeer) return std::nullopt;
  if (ends_here) {
    return model::ConnectivityStatusReason{"target_unavailable",
                                           "This target is waiting for a live prerequisite."};
  }
  if (hop_peer != nullptr) {
    return model::ConnectivityStatusReason{"peer_unreachable",
                                           "The required forwarding node is not currently usable."};
  }
  return model::ConnectivityStatusReason{"peer_missing",
                                         "The required forwarding node is missing."};
}

}  // namespace

base::Result<base::Addr> ParsePeerAddress(std::string_view text) {
  // Without a '/' it is no prefix: spares the prefix parser's error for the common bare address.
  if (text.find('/') != std::string_view::npos) {
    if (base::Result<base::Prefix> prefix = base::ParsePrefix(text); prefix.ok()) {
      return prefix->Addr();
    }
  }
  base::Result<base::Addr> addr = base::ParseAddr(text);
  if (!addr.ok()) return base::Errorf("invalid address {}: {}", base::Quote(text), addr.error());
  return addr;
}

PeerFacts ResolvePeerFacts(const ::cv::security::Manifest* manifest, std::string_view local_node_id,
                           const runshared::PeerObservationSnapshot& observations,
                           std::vector<ResolvedPeer> storage) {
  const std::string_view local = base::TrimSpace(local_node_id);
  // Each observed id's latest observation, and whether a manifest node has the id.
  ObservationLookup observed(observations.peers, local);
  std::vector<bool> listed(observations.peers.size());
  PeerFacts facts;
  facts.peers = std::move(storage);
  std::size_t count = 0;
  bool sorted = true;
  // Written over the records held, so that their memory is reused rather than freed; a record
  // keeps its stamp when it held the facts written.
  const auto write_peers = [&] {
    count = 0;
    sorted = true;
    listed.assign(listed.size(), false);
    facts.diagnostics.clear();
    if (manifest == nullptr) return;
    facts.peers.reserve(manifest->nodes().size());
    const std::uint64_t first_stamp = model::PeerFactsStamp::New(manifest->nodes().size());
    static const runshared::PeerObservation kNoObservation;
    std::string_view previous_id;
    for (const ::cv::security::Node* node : manifest->nodes()) {
      if (node == nullptr || node->is_self) continue;
      const std::string_view id = base::TrimSpace(node->id);
      if (id.empty() || id == local) continue;
      sorted = sorted && !(id < previous_id);
      previous_id = id;
      ResolvedPeer& peer =
          count < facts.peers.size() ? facts.peers[count] : facts.peers.emplace_back();
      base::Addr node_address;
      if (base::Result<base::Addr> addr = ParsePeerAddress(node->address); addr.ok()) {
        node_address = *addr;
      } else {
        facts.diagnostics.push_back(
            {"invalid_peer_address",
             fmt::format("peer {}: {}", base::Quote(id), addr.error().Message())});
      }
      const std::optional<std::size_t> at = observed.Find(id);
      if (at) listed[*at] = true;
      if (!WriteFacts(peer, id, node_address, at ? observations.peers[*at] : kNoObservation) ||
          !peer.facts_stamp.IsSet()) {
        peer.facts_stamp.Set(first_stamp + count);
      }
      ++count;
    }
  };
  write_peers();
  // Once more when the walk's answers do not stand, from the index.
  if (!observed.Confirmed()) write_peers();
  facts.peers.resize(count);
  observed.ForEach([&](std::size_t position, std::string_view id) {
    if (listed[position]) return;
    facts.diagnostics.push_back(
        {"unverified_peer_observation",
         fmt::format("ignoring WireGuard observation for peer {} because it is absent from the "
                     "verified manifest",
                     base::Quote(id))});
  });
  if (!sorted) std::stable_sort(facts.peers.begin(), facts.peers.end(), ByNodeID);
  facts.diagnostics = NormalizeDiagnostics(std::move(facts.diagnostics));
  return facts;
}

std::vector<ResolvedPeer> NormalizeResolvedPeers(std::vector<ResolvedPeer> peers) {
  // In place: a peer moves only when one before it was dropped.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    ResolvedPeer& peer = peers[i];
    const std::string_view id = base::TrimSpace(peer.node_id);
    if (id.empty()) continue;
    if (id.size() != peer.node_id.size()) {
      peer.node_id = std::string(id);
      peer.facts_stamp.Reset();
    }
    peer.requirement = {};
    if (kept != i) peers[kept] = std::move(peer);
    ++kept;
  }
  peers.resize(kept);
  if (!std::is_sorted(peers.begin(), peers.end(), ByNodeID)) {
    std::stable_sort(peers.begin(), peers.end(), ByNodeID);
  }
  // Of a run of equal ids the last one stays.
  std::size_t out = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i + 1 < peers.size() && peers[i + 1].node_id == peers[i].node_id) continue;
    if (out != i) peers[out] = std::move(peers[i]);
    ++out;
  }
  peers.resize(out);
  return peers;
}

std::string_view ResolvedOperationalState(const PeerTable::Summary* hop_peer, bool ends_here,
                                          RouteAvailabilityWord availability, bool active,
                                          bool desired) {
  const bool available = availability == RouteAvailabilityWord::kAvailable;
  if (!desired) return model::kRouteOperationalStateInactive;
  if (ends_here) {
    if (active && available) return model::kRouteOperationalStateReady;
    if (availability != RouteAvailabilityWord::kUnavailable) {
      return model::kRouteOperationalStateInactive;
    }
    return model::kRouteOperationalStateWaitingForPeer;
  }
  if (hop_peer != nullptr && hop_peer->usable) {
    return active && available ? model::kRouteOperationalStateReady
                               : model::kRouteOperationalStateInactive;
  }
  return model::kRouteOperationalStateWaitingForPeer;
}

std::vector<ResolvedPeer> ApplyResolvedPeerRequirements(
    std::vector<ResolvedPeer> peers, std::span<const model::PeerRequirement> required,
    std::span<const ResolvedPolicyRoute> routes, std::span<const std::size_t> unlisted_routes) {
  for (std::size_t k = 0; k < peers.size(); ++k) {
    if (required[k].Any()) peers[k].requirement = required[k];
  }
  // Next hops that are no listed peer -> their position among the peers added after the list.
  std::unordered_map<std::string_view, std::size_t> added;
  for (std::size_t i : unlisted_routes) {
    const ResolvedPolicyRoute& route = routes[i];
    const model::PeerRequirement requirement = route.intent.PeerRequirement();
    if (auto it = added.find(route.next_hop_peer_id); it != added.end()) {
      ResolvedPeer& peer = peers[it->second];
      peer.requirement = peer.requirement.Merge(requirement);
      continue;
    }
    ResolvedPeer peer;
    peer.node_id = route.next_hop_peer_id;
    peer.link_state = std::string(model::kPeerLinkStateUnknown);
    peer.requirement = requirement;
    added.emplace(route.next_hop_peer_id, peers.size());
    peers.push_back(std::move(peer));
  }
  if (!added.empty()) std::stable_sort(peers.begin(), peers.end(), ByNodeID);
  return peers;
}

std::vector<model::ResolvedLocalNetwork> ResolveLocalNetworks(
    std::span<const model::LocalNetworkCandidate> candidates,
    std::span<const ResolvedPolicyRoute> routes) {
  if (candidates.empty()) return {};
  std::unordered_map<std::string_view, const ResolvedPolicyRoute*> by_id;
  by_id.reserve(routes.size());
  for (const ResolvedPolicyRoute& route : routes) by_id.insert_or_assign(route.id, &route);
  std::map<std::string, model::ResolvedLocalNetwork, std::less<>> entries;
  for (const model::LocalNetworkCandidate& candidate : candidates) {
    const std::string_view id = base::TrimSpace(candidate.network_id);
    if (id.empty()) continue;
    model::RouteIntent flags;
    flags.permanent_route = candidate.has_permanent_local_effect;
    for (const RouteID& route_id : candidate.route_ids) {
      auto it = by_id.find(route_id);
      if (it != by_id.end() && it->second->IsDesired()) flags = flags.Merge(it->second->intent);
    }
    auto entry = entries.find(id);
    if (entry == entries.end()) {
      entry = entries.emplace(std::string(id), model::ResolvedLocalNetwork{}).first;
      entry->second.network_id = std::string(id);
    }
    model::ResolvedLocalNetwork& network = entry->second;
    network.intent = network.intent.Merge(flags);
    const std::string_view type = base::TrimSpace(candidate.network_type);
    if (network.network_type.empty() || (!type.empty() && type < network.network_type)) {
      network.network_type = std::string(type);
    }
  }
  std::vector<model::ResolvedLocalNetwork> networks;
  networks.reserve(entries.size());
  for (auto& [id, network] : entries) networks.push_back(std::move(network));
  return networks;
}

template <class Value>
void EffectiveBuilder::SetByRouteID(const std::unordered_map<RouteID, Value>& by_id,
                                    Value ResolvedPolicyRoute::*field) {
  // Distinct ids, the common case, each lead to their one route: the few recorded ids are
  // looked up rather than every route's.
  if (positions_.RoutesByID().size() == policy_routes_.size()) {
    for (const auto& [id, value] : by_id) {
      if (auto at = positions_.RoutesByID().find(id); at != positions_.RoutesByID().end()) {
        policy_routes_[at->second].*field = value;
        status_codes_.ForgetRoute(at->second);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < policy_routes_.size(); ++i) {
    if (auto it = by_id.find(policy_routes_[i].id); it != by_id.end()) {
      policy_routes_[i].*field = it->second;
      status_codes_.ForgetRoute(i);
    }
  }
}

model::ResolvedPolicySnapshot EffectiveBuilder::BuildResolvedSnapshot(const State& state) && {
  CompiledPolicy copy = std::move(policy_);
  // What the desired routes that do not end here require of their next-hop peers: by the listed
  // peer's position, and the routes whose next hop is no listed peer.
  std::vector<model::PeerRequirement> required(peers_.size());
  std::vector<std::size_t> unlisted_hop_routes;
  model::ResolvedPolicySnapshot snapshot;
  snapshot.manifest_generation = stamp_.manifest_generation;
  snapshot.intent_generation = stamp_.intent_generation;
  snapshot.peer_facts_generation = stamp_.peer_facts_generation;
  snapshot.local_node_id = copy.local_node_id;
  snapshot.local_address = stamp_.local_address;
  snapshot.targets = std::move(copy.targets);
  snapshot.selected_target_ids = state.selected_target_ids.value_or(std::vector<TargetID>{});
  snapshot.diagnostics = std::move(copy.diagnostics);

  // A record whose resolved fields the storage's build set as this one sets them keeps them
  // unwritten, so that its far part is never visited.
  const std::vector<std::uint32_t> kept = status_codes_.TakeRoutes();
  const bool kept_fit = kept.size() == policy_routes_.size();
  status_codes_.ClearRoutes(policy_routes_.size());
  // Read from the index and the routes' states: the record is visited only to be written.
  for (std::size_t i = 0; i < policy_routes_.size(); ++i) {
    const NodeNumber hop = positions_.HopNodeAt(i);
    const PreparedRoutes::State route_state = RouteStateAt(i);
    const model::RouteIntent intent = EffectiveRouteIntentAt(positions_.IndexOfRouteID(i));
    const std::string_view validity = PolicyValidityOf(route_state.availability);
    const bool desired = ResolvedPolicyRoute::DesiredWith(validity, intent);
    const bool ends_here = !positions_.RemoteNode(hop);
    const bool hop_needed = desired && !ends_here;
    const ResolvedPeer* hop_peer = hop_needed ? HopPeerAt(i) : nullptr;
    if (hop_peer != nullptr) {
      model::PeerRequirement& requirement = required[peers_.PositionOf(*hop_peer)];
      requirement = requirement.Merge(intent.PeerRequirement());
    } else if (hop_needed) {
      unlisted_hop_routes.push_back(i);
    }
    const std::string_view state =
        ResolvedOperationalState(hop_peer != nullptr ? &peers_.SummaryOf(*hop_peer) : nullptr,
                                 ends_here, route_state.availability, route_state.active, desired);
    std::optional<model::ConnectivityStatusReason> reason =
        RouteStatusReason(validity, state, ends_here, hop_peer);
    const std::uint32_t code = status_codes_.AddResolvedRoute(
        RouteAvailabilityText(route_state.availability), route_state.blocked_by_any,
        route_state.active, hop == positions_.FactsAt(i).dst_node, intent, validity, state, reason);
    if (kept_fit && kept[i] != model::BuildStatusCodes::kUncoded &&
        code != model::BuildStatusCodes::kUncoded &&
        model::BuildStatusCodes::SameResolution(kept[i], code)) {
      continue;
    }
    ResolvedPolicyRoute& resolved = policy_routes_[i];
    resolved.suppressed_by_route_ids.clear();
    resolved.suppression_cause.clear();
    resolved.next_hop_peer_id = positions_.HopAt(i);
    resolved.intent = intent;
    resolved.policy_validity = validity;
    resolved.operational_state = state;
    resolved.status_reason = std::move(reason);
  }
  SetByRouteID(suppressions_.suppressed_by(), &ResolvedPolicyRoute::suppressed_by_route_ids);
  SetByRouteID(suppressions_.causes(), &ResolvedPolicyRoute::suppression_cause);
  snapshot.origin = model::PolicyOrigin(positions_.shared_indexed(), std::move(status_codes_));
  snapshot.routes = std::move(policy_routes_);
  snapshot.local_networks = ResolveLocalNetworks(copy.local_networks, snapshot.routes);
  snapshot.peers =
      ApplyResolvedPeerRequirements(peers_.Take(), required, snapshot.routes, unlisted_hop_routes);
  return snapshot;
}

}  // namespace cv::component::connectivity
