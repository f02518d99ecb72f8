// The effective-state build as a whole, and its intents: the permanent routes, the user's
// selections and the controller's destination requests, each validated against the compiled
// policy.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "pkg/connectivity/identity.h"
#include "pkg/runtime/component/connectivity/builder.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/route_conflicts.h"
#include "pkg/runtime/component/connectivity/snapshot.h"

namespace cv::component::connectivity {

namespace model = ::cv::connectivity;

namespace {

// Neither blocked nor unverified by the compiler.
bool CompilerUsable(const IndexedPolicy::RouteFacts& route) {
  return route.availability != RouteAvailabilityWord::kBlocked &&
         route.availability != RouteAvailabilityWord::kUnverified;
}

}  // namespace

EffectiveBuilder NewEffectiveBuilderWithInput(std::string_view local_node_id,
                                              EffectiveStateInput input,
                                              ::cv::connectivity::ResolvedPolicySnapshot storage) {
  EffectiveBuilder b{std::string(base::TrimSpace(local_node_id))};
  b.AdoptPolicy(input.policy, std::move(storage));
  b.AddPeerDiagnostics(input.peer_diagnostics);
  b.SetStamp({.manifest_generation = input.manifest_generation,
              .intent_generation = input.intent_generation,
              .peer_facts_generation = input.peer_facts_generation,
              .local_address = input.local_address});
  b.SetPreferredSourcePeers(ClonePreferredSourcePeers(input.preferred_source_peers));
  b.HoldFallbackSelections(std::move(input.fallback_selections),
                           input.now.IsZero() ? base::Time::Now() : input.now);
  b.AssignPeers(std::move(input.peers));
  return b;
}

EffectiveStateResult BuildEffectiveStateWithInput(
    std::string_view local_node_id, std::span<const TargetID> selected_target_ids,
    const msg::NullableList<msg::ActiveTarget>& requested, EffectiveStateInput input,
    ::cv::connectivity::ResolvedPolicySnapshot storage) {
  EffectiveBuilder b =
      NewEffectiveBuilderWithInput(local_node_id, std::move(input), std::move(storage));
  b.AddPermanentIntents();
  b.ValidateSourceSelections(selected_target_ids);
  b.ValidateDestinationRequests(requested ? std::span<const msg::ActiveTarget>(*requested)
                                          : std::span<const msg::ActiveTarget>{});
  b.ResolveFallbackIntents();
  b.PrepareRoutes();
  b.ResolveRouteActivation();
  b.SummarizeTargets();
  EffectiveStateResult result;
  result.state = b.BuildState(requested);
  result.fallback_selections = b.TakeRetainedFallbackSelections();
  result.next_fallback_reevaluation = b.fallback_selections().next_reevaluation();
  result.fallback_selection_changes = b.TakeFallbackSelectionChanges();
  result.snapshot = std::move(b).BuildResolvedSnapshot(result.state);
  return result;
}

void EffectiveBuilder::AddPeerDiagnostics(std::span<const Diagnostic> peer_diagnostics) {
  std::vector<Diagnostic> diagnostics = NormalizeDiagnostics(std::move(policy_.diagnostics));
  diagnostics.insert(diagnostics.end(), peer_diagnostics.begin(), peer_diagnostics.end());
  policy_.diagnostics = std::move(diagnostics);
}

void EffectiveBuilder::AddDiagnostic(std::string_view code, std::string message) {
  diagnostics_.push_back({std::string(code), std::move(message)});
}

void EffectiveBuilder::AddIntent(const RouteID& route_id, const TargetID& target_id,
                                 std::string_view kind, int priority, int order) {
  auto index = positions_.RoutesByID().find(route_id);
  if (index == positions_.RoutesByID().end()) return;
  AddIntentAt(index->second, target_id, kind, priority, order);
}

void EffectiveBuilder::AddIntentAt(std::size_t route_index, const TargetID& target_id,
                                   std::string_view kind, int priority, int order) {
  IntentArrivesAt(route_index);
  intents_.Add(route_index, {.route_id = policy_routes_[route_index].id,
                             .target_id = target_id,
                             .kind = std::string(kind),
                             .priority = priority,
                             .order = order});
}

void EffectiveBuilder::IntentArrivesAt(std::size_t route_index) {
  effective_intents_.clear();
  if (intents_.strongest()[route_index] == nullptr) {
    // The route's first intent brings its next hop to its path.
    const FallbackKeyNumber path = positions_.FallbackPathAt(route_index);
    const NodeNumber hop = positions_.HopNodeAt(route_index);
    fallback_paths_.AddHop(path, hop);
  }
}

void EffectiveBuilder::AddPermanentIntents() {
  model::RouteIntent flags;
  flags.permanent_route = true;
  const std::vector<RouteIntentEntry>& permanent = positions_.indexed().permanent_intents;
  for (std::size_t k = 0; k < permanent.size(); ++k) {
    const std::size_t route_index = positions_.indexed().permanent_intent_routes[k];
    IntentArrivesAt(route_index);
    intents_.AddLasting(route_index, permanent[k], flags);
  }
}

void EffectiveBuilder::ValidateSourceSelections(std::span<const TargetID> ids) {
  const std::vector<TargetID> selected =
      NormalizeSelectedTargetIDs(ids).value_or(std::vector<TargetID>{});
  if (selected.empty()) return;
  if (local_node_id_.empty()) {
    AddDiagnostic("source_missing_local_node",
                  "cannot validate source target selection without a local node ID");
    return;
  }
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const std::string id(base::TrimSpace(selected[p]));
    if (base::Error err = model::ValidateID(id, "target"); !err.ok()) {
      AddDiagnostic("source_invalid_target_id", err.Message());
      continue;
    }
    const auto target = positions_.TargetsByID().find(id);
    if (target == positions_.TargetsByID().end()) {
      AddDiagnostic("source_unknown_target",
                    fmt::format("selected target {} is not in the verified connectivity snapshot",
                                base::Quote(id)));
      continue;
    }
    std::vector<std::size_t> eligible;
    for (std::size_t i : positions_.RoutesOfTargetAt(target->second)) {
      const IndexedPolicy::RouteFacts& route = positions_.FactsAt(i);
      if (route.connectivity_class == RouteClass::kSelectable &&
          route.src_node == positions_.local_node()) {
        eligible.push_back(i);
      }
    }
    if (eligible.empty()) {
      AddDiagnostic(
          "source_target_ineligible",
          fmt::format("selected target {} has no local eligible source route", base::Quote(id)));
      continue;
    }
    source_selections_.push_back(id);
    source_selection_targets_.push_back(target->second);
    const int position = static_cast<int>(p);
    for (std::size_t i : eligible) {
      AddIntentAt(positions_.IndexOfRouteID(i), id, kRouteIntentKindSource,
                  kSourceRouteIntentPriorityBase + position, position);
    }
  }
}

void EffectiveBuilder::ValidateDestinationRequests(std::span<const msg::ActiveTarget> requests) {
  const std::vector<msg::ActiveTarget> normalized =
      NormalizeActiveTargets(std::vector<msg::ActiveTarget>(requests.begin(), requests.end()))
          .value_or(std::vector<msg::ActiveTarget>{});
  if (normalized.empty()) return;
  if (local_node_id_.empty()) {
    AddDiagnostic("dst_missing_local_node",
                  "cannot validate destination target activation without a local node ID");
    return;
  }
  // Views into normalized, which outlives the loop.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (std::size_t p = 0; p < normalized.size(); ++p) {
    const msg::ActiveTarget& r = normalized[p];
    if (r.src_node_id.empty()) {
      AddDiagnostic("dst_missing_src_node",
                    "requested destination target activation has an empty source node ID");
      continue;
    }
    if (r.dst_node_id != local_node_id_) {
      AddDiagnostic("dst_non_local_destination",
                    fmt::format("requested destination target {} names dstNodeId {}, want local "
                                "node {}",
                                base::Quote(r.target_id), base::Quote(r.dst_node_id),
                                base::Quote(local_node_id_)));
      continue;
    }
    if (base::Error err = model::ValidateID(r.target_id, "target"); !err.ok()) {
      AddDiagnostic("dst_invalid_target_id", err.Message());
      continue;
    }
    if (!seen.emplace(r.src_node_id, r.dst_node_id, r.target_id).second) {
      AddDiagnostic("dst_duplicate_target",
                    fmt::format("duplicate destination target activation for srcNodeId={} "
                                "dstNodeId={} targetId={}",
                                base::Quote(r.src_node_id), base::Quote(r.dst_node_id),
                                base::Quote(r.target_id)));
      continue;
    }
    const auto target = positions_.TargetsByID().find(r.target_id);
    if (target == positions_.TargetsByID().end()) {
      AddDiagnostic("dst_unknown_target",
                    fmt::format("requested target {} is not in the verified connectivity snapshot",
                                base::Quote(r.target_id)));
      continue;
    }
    std::vector<std::size_t> eligible;
    const NodeNumber src = positions_.indexed().NodeNumberOf(r.src_node_id);
    for (std::size_t i : positions_.RoutesOfTargetAt(target->second)) {
      const IndexedPolicy::RouteFacts& route = positions_.FactsAt(i);
      // The destination is the local node.
      if (route.connectivity_class == RouteClass::kSelectable && route.src_node == src &&
          route.dst_node == positions_.local_node()) {
        eligible.push_back(i);
      }
    }
    if (eligible.empty()) {
      AddDiagnostic("dst_target_ineligible",
                    fmt::format("requested target {} has no verified route from source node {} "
                                "to local node {}",
                                base::Quote(r.target_id), base::Quote(r.src_node_id),
                                base::Quote(local_node_id_)));
      continue;
    }
    dst_requests_.push_back(r);
    dst_request_targets_.push_back(target->second);
    dst_request_sources_.push_back(src);
    const int position = static_cast<int>(p);
    for (std::size_t i : eligible) {
      AddIntentAt(positions_.IndexOfRouteID(i), r.target_id, kRouteIntentKindDestination, position,
                  position);
    }
  }
}

void EffectiveBuilder::ResolveFallbackIntents() {
  effective_intents_.clear();
  std::vector<std::size_t> candidates;
  const std::span<const RouteIntentEntry* const> strongest = intents_.strongest();
  const std::span<const model::RouteIntent> resolved = intents_.flags();
  for (std::size_t i = 0; i < strongest.size(); ++i) {
    if (!resolved[i].local_selection || !strongest[i] || !CompilerUsable(positions_.FactsAt(i))) {
      continue;
    }
    candidates.push_back(i);
  }
  const ElectedRoutes elected = ElectFallbackRoutesAt(candidates);
  RecordFallbackSuppressions(elected.winners, elected.losers);
  for (std::size_t i : candidates) group_winners_.SettleFirst(positions_.FallbackGroupAt(i));
  // Settled from here: the later passes ask for every route's effective intent, some twice.
  std::vector<model::RouteIntent> effective;
  effective.reserve(resolved.size());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    effective.push_back(EffectiveRouteIntentAt(i));
  }
  effective_intents_ = std::move(effective);
}

void EffectiveBuilder::PrepareRoutes() {
  // Both lists ascend by id, the peers one per id: one walk pairs them. A node it leaves
  // without a peer is looked up, so that the pairs hold for a list in any order.
  const std::vector<std::string>& nodes = positions_.indexed().node_ids;
  const std::span<const ResolvedPeer> listed = peers_.list();
  std::vector<const ResolvedPeer*> node_peers;
  node_peers.reserve(nodes.size());
  std::size_t next_peer = 0;
  for (const std::string& node : nodes) {
    while (next_peer < listed.size() && listed[next_peer].node_id < node) ++next_peer;
    const bool found = next_peer < listed.size() && listed[next_peer].node_id == node;
    node_peers.push_back(found ? &listed[next_peer] : peers_.Find(node));
  }
  // Each route's hop peer, and by node number whether a wanted route needs the node as its
  // next hop.
  std::vector<const ResolvedPeer*> hop_peers;
  hop_peers.reserve(policy_routes_.size());
  std::vector<bool> required(nodes.size(), false);
  for (std::size_t i = 0; i < policy_routes_.size(); ++i) {
    const NodeNumber hop = positions_.HopNodeAt(i);
    hop_peers.push_back(node_peers[hop]);
    if (!EffectiveRouteIntentAt(i).Any() || !CompilerUsable(positions_.FactsAt(i))) continue;
    if (positions_.RemoteNode(hop)) required[hop] = true;
  }
  prepared_.SetHopPeers(std::move(hop_peers));
  for (std::size_t i = 0; i < policy_routes_.size(); ++i) {
    const IndexedPolicy::RouteFacts& facts = positions_.FactsAt(i);
    const RouteAvailabilityWord availability =
        RouteAvailability(i, required[positions_.HopNodeAt(i)]);
    // A record that holds the policy's plain fields is written only where they change.
    const bool written = !routes_as_adopted_ || !facts.plain || facts.availability != availability;
    bool blocked_by_any = facts.blocked_by_any;
    if (written) {
      PolicyRoute& route = policy_routes_[i];
      route.availability = RouteAvailabilityText(availability);
      route.active = false;
      blocked_by_any = !route.blocked_by.empty();
    }
    prepared_.AddState(availability, blocked_by_any);
  }
  routes_as_adopted_ = false;
}

void EffectiveBuilder::ResolveRouteActivation() {
  std::vector<std::size_t> candidates;
  const std::span<const RouteIntentEntry* const> strongest = intents_.strongest();
  for (std::size_t i = 0; i < strongest.size(); ++i) {
    if (AvailableAt(i) && EffectiveRouteIntentAt(i).Any() && strongest[i]) candidates.push_back(i);
  }
  const ElectedRoutes elected = ElectFallbackRoutesAt(candidates);
  RecordFallbackSuppressions(elected.winners, elected.losers);
  // The winners by route position, so that the conflicts and the activation visit their routes
  // in order; neither depends on the order they are given.
  std::vector<const RouteIntentEntry*> winner_at(policy_routes_.size(), nullptr);
  for (const PositionedIntent& w : elected.winners) winner_at[w.route_index] = w.intent;
  std::vector<PositionedIntent> winners;
  winners.reserve(elected.winners.size());
  for (std::size_t i = 0; i < winner_at.size(); ++i) {
    if (winner_at[i] != nullptr) winners.push_back({winner_at[i], i});
  }
  const std::unordered_map<RouteID, std::vector<RouteID>> blocked =
      RouteConflicts(positions_, policy_routes_).Resolve(winners);
  for (const PositionedIntent& loser : elected.losers) {
    AddDiagnostic("fallback_not_selected",
                  fmt::format("route {} was not selected because another fallback route has "
                              "priority",
                              base::Quote(loser.intent->route_id)));
  }
  // Applied in policy order, so that the diagnostics come out alike whatever the map's order.
  for (std::size_t i = 0; !blocked.empty() && i < policy_routes_.size(); ++i) {
    PolicyRoute& route = policy_routes_[i];
    auto it = blocked.find(route.id);
    if (it == blocked.end() || positions_.IndexOfRouteID(i) != i) continue;
    route.availability = std::string(model::kConnectivityAvailabilityBlocked);
    route.blocked_by = it->second;
    route.active = false;
    prepared_.Block(i, !route.blocked_by.empty());
    suppressions_.Add(route.id, it->second);
    AddDiagnostic("route_conflict", fmt::format("route {} conflicts with {}", base::Quote(route.id),
                                                fmt::join(it->second, ",")));
  }
  for (const PositionedIntent& winner : winners) {
    // Every winner stood as an available candidate, and only the blocking changed that.
    if (blocked.contains(winner.intent->route_id)) continue;
    policy_routes_[winner.route_index].active = true;
    prepared_.Activate(winner.route_index);
  }
}

RouteAvailabilityWord EffectiveBuilder::RouteAvailability(std::size_t route_index,
                                                          bool hop_required) const {
  const RouteAvailabilityWord compiled = positions_.FactsAt(route_index).availability;
  if (compiled == RouteAvailabilityWord::kBlocked ||
      compiled == RouteAvailabilityWord::kUnverified ||
      compiled == RouteAvailabilityWord::kUnavailable) {
    return compiled;
  }
  if (hop_required && positions_.RemoteNode(positions_.HopNodeAt(route_index))) {
    const ResolvedPeer* hop_peer = HopPeerAt(route_index);
    return hop_peer != nullptr && peers_.SummaryOf(*hop_peer).usable
               ? RouteAvailabilityWord::kAvailable
               : RouteAvailabilityWord::kUnavailable;
  }
  return RouteAvailabilityWord::kAvailable;
}

}  // namespace cv::component::connectivity
