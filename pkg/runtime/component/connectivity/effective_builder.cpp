#include "pkg/runtime/component/connectivity/effective_builder.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/runtime/component/connectivity/prefetch.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

// Asks the memory for the parts that a compiled route keeps on the heap: its ids of 16
// characters (too long to be held inline), its destination prefixes and policies. A loop that
// copies many routes otherwise waits on each of them in turn.
void PrefetchHeapParts(const PolicyRoute& route, bool for_writing) {
  for (const void* part :
       {static_cast<const void*>(route.id.data()), static_cast<const void*>(route.target_id.data()),
        static_cast<const void*>(route.dst.id.data()),
        static_cast<const void*>(route.dst_prefixes.data()),
        static_cast<const void*>(route.policies.data())}) {
    if (for_writing) {
      __builtin_prefetch(part, 1);
    } else {
      __builtin_prefetch(part, 0);
    }
  }
}

}  // namespace

namespace {

// active_at(i) and key_at(i) tell of the i-th route of count whether it is available and
// active, and its fallback key.
std::string ActivationSummary(std::size_t count, auto active_at, auto key_at) {
  if (count == 0) return std::string(model::kConnectivityActivationInactive);
  // One route, one group: the common target needs no grouping.
  if (count == 1) {
    return std::string(active_at(0) ? model::kConnectivityActivationActive
                                    : model::kConnectivityActivationInactive);
  }
  // Whether each route is active, ordered by fallback key: a group is a run of one key.
  std::vector<std::pair<std::decay_t<decltype(key_at(0))>, bool>> routes;
  routes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) routes.emplace_back(key_at(i), active_at(i));
  std::sort(routes.begin(), routes.end());
  std::size_t groups = 0;
  std::size_t active = 0;
  for (std::size_t first = 0, end = 0; first < routes.size(); first = end) {
    bool group_active = false;
    for (end = first; end < routes.size() && routes[end].first == routes[first].first; ++end) {
      group_active = group_active || routes[end].second;
    }
    ++groups;
    active += group_active ? 1 : 0;
  }
  if (active == groups) return std::string(model::kConnectivityActivationActive);
  if (active > 0) return std::string(model::kConnectivityActivationPartial);
  return std::string(model::kConnectivityActivationInactive);
}

}  // namespace

std::string SummarizeEffectiveRouteActivation(std::span<const PolicyRoute> routes) {
  return ActivationSummary(
      routes.size(),
      [&](std::size_t i) {
        return routes[i].availability == model::kConnectivityAvailabilityAvailable &&
               routes[i].active;
      },
      [&](std::size_t i) { return FallbackKey(routes[i]); });
}

std::string EffectiveBuilder::ActivationOf(std::span<const std::size_t> route_indices) const {
  return ActivationSummary(
      route_indices.size(), [&](std::size_t i) { return ActiveAt(route_indices[i]); },
      [&](std::size_t i) { return FallbackGroupAt(route_indices[i]); });
}

void EffectiveBuilder::AdoptPolicy(std::shared_ptr<const IndexedPolicy> indexed,
                                   model::ResolvedPolicySnapshot storage) {
  indexed_ = indexed != nullptr ? std::move(indexed) : IndexPolicy({});
  const CompiledPolicy& source = indexed_->policy;
  // Storage that a build made from this very policy differs from it only in what a build sets:
  // that is set back. Other storage's targets and routes are assigned over rather than rebuilt,
  // so that their strings and lists keep their memory.
  const bool copied_from_source = storage.origin.Is(indexed_) &&
                                  storage.routes.size() == source.routes.size() &&
                                  storage.targets.size() == source.targets.size();
  policy = CompiledPolicy{.local_node_id = local_node_id,
                          .targets = std::move(storage.targets),
                          .routes = {},
                          .local_networks = source.local_networks,
                          .diagnostics = source.diagnostics};
  policy_routes = std::move(storage.routes);
  local_node_ = indexed_->NodeNumberOf(local_node_id);
  routes_as_adopted_ = true;
  hop_peers_.clear();
  route_states_.clear();
  effective_intents_.clear();
  if (copied_from_source) {
    ResetBuildFields();
    status_codes_ = storage.origin.TakeCodes();
  } else {
    CopyPolicyPart();
    status_codes_ = {};
  }
  intents.assign(policy_routes.size(), nullptr);
  added_intents_.clear();
  resolved_intents.assign(policy_routes.size(), {});
  std::size_t groups = 0;
  for (const IndexedPolicy::RouteFacts& facts : indexed_->route_facts) {
    groups = std::max<std::size_t>(groups, facts.fallback_group + 1);
  }
  fallback_winners.assign(groups, std::nullopt);
  fallback_path_winners.assign(indexed_->fallback_paths_by_key.size(), nullptr);
  evaluated_fallback_paths.assign(indexed_->fallback_paths_by_key.size(), false);
  path_hops_.assign(indexed_->fallback_paths_by_key.size(), IndexedPolicy::kNoNode);
  fallback_paths_.assign(indexed_->fallback_paths_by_key.size(), false);
}

void EffectiveBuilder::CopyPolicyPart() {
  const CompiledPolicy& source = indexed_->policy;
  policy.targets = source.targets;
  // Only the policy part: BuildResolvedSnapshot sets every resolved field, so that each route's
  // record is visited once here and once there rather than twice in full.
  policy_routes.resize(source.routes.size());
  // A few routes ahead, the heap parts of both records are asked for while this one is copied.
  constexpr std::size_t kPrefetchAhead = 4;
  for (std::size_t i = 0; i < source.routes.size(); ++i) {
    if (i + kPrefetchAhead < source.routes.size()) {
      PrefetchHeapParts(source.routes[i + kPrefetchAhead], false);
      PrefetchHeapParts(policy_routes[i + kPrefetchAhead], true);
    }
    static_cast<PolicyRoute&>(policy_routes[i]) = source.routes[i];
  }
}

void EffectiveBuilder::ResetBuildFields() {
  // The policy's records are read only where the index could not tell what they hold. A few
  // records ahead, the lines of the fields set are asked for while this one is written.
  constexpr std::size_t kAhead = kPrefetchRecordsAhead;
  const CompiledPolicy& source = indexed_->policy;
  for (std::size_t i = 0; i < source.targets.size(); ++i) {
    if (i + kAhead < source.targets.size()) {
      const model::Target& ahead = policy.targets[i + kAhead];
      PrefetchForWriting(&ahead.availability, &ahead.status_reason + 1);
    }
    model::Target& target = policy.targets[i];
    if (indexed_->plain_targets[i]) {
      target.availability.clear();
      target.activation.clear();
      target.status_reason.reset();
      continue;
    }
    target.availability = source.targets[i].availability;
    target.activation = source.targets[i].activation;
    target.status_reason = source.targets[i].status_reason;
  }
  for (std::size_t i = 0; i < source.routes.size(); ++i) {
    if (i + kAhead < source.routes.size()) {
      const PolicyRoute& ahead = policy_routes[i + kAhead];
      PrefetchForWriting(&ahead.availability, &ahead.active + 1);
    }
    PolicyRoute& route = policy_routes[i];
    if (const IndexedPolicy::RouteFacts& facts = FactsAt(i); facts.plain) {
      route.availability = RouteAvailabilityText(facts.availability);
      route.blocked_by.clear();
      route.active = false;
      continue;
    }
    route.availability = source.routes[i].availability;
    route.blocked_by = source.routes[i].blocked_by;
    route.active = source.routes[i].active;
  }
}

void EffectiveBuilder::AdoptPolicy(const CompiledPolicy& compiled) {
  AdoptPolicy(IndexPolicy(compiled.Clone()));
}

const std::unordered_map<RouteID, std::size_t>& EffectiveBuilder::RoutesByID() const {
  return indexed_->routes_by_id;
}

const std::unordered_map<TargetID, std::size_t>& EffectiveBuilder::TargetsByID() const {
  return indexed_->targets_by_id;
}

std::span<const std::size_t> EffectiveBuilder::RoutesOfTarget(const TargetID& target_id) const {
  auto it = indexed_->routes_by_target.find(target_id);
  if (it == indexed_->routes_by_target.end()) return {};
  return it->second;
}

std::span<const std::size_t> EffectiveBuilder::RoutesOfTargetAt(std::size_t target_index) const {
  return indexed_->RoutesOfTargetAt(target_index);
}

const std::string& EffectiveBuilder::FallbackKeyAt(std::size_t route_index) const {
  return indexed_->route_keys.at(route_index).fallback_key;
}

const std::string& EffectiveBuilder::FallbackPathKeyAt(std::size_t route_index) const {
  return indexed_->route_keys.at(route_index).fallback_path_key;
}

FallbackKeyNumber EffectiveBuilder::FallbackGroupAt(std::size_t route_index) const {
  return FactsAt(route_index).fallback_group;
}

FallbackKeyNumber EffectiveBuilder::FallbackPathAt(std::size_t route_index) const {
  return FactsAt(route_index).fallback_path;
}

const IndexedPolicy::RouteFacts& EffectiveBuilder::FactsAt(std::size_t route_index) const {
  return indexed_->route_facts.at(route_index);
}

model::RouteIntent EffectiveBuilder::EffectiveRouteIntent(const RouteID& route_id) const {
  auto route = RoutesByID().find(route_id);
  return route == RoutesByID().end() ? model::RouteIntent{} : EffectiveRouteIntentAt(route->second);
}

model::RouteIntent EffectiveBuilder::EffectiveRouteIntentAt(std::size_t route_index) const {
  if (route_index < effective_intents_.size()) return effective_intents_[route_index];
  if (route_index >= resolved_intents.size()) return {};
  model::RouteIntent flags = resolved_intents[route_index];
  if (!flags.local_selection) return flags;
  auto winner = local_fallback_winners.find(FallbackGroupAt(route_index));
  if (winner != local_fallback_winners.end()) {
    flags.local_selection = winner->second == policy_routes[route_index].id;
  }
  return flags;
}

std::size_t EffectiveBuilder::IndexOfRouteID(std::size_t route_index) const {
  // Distinct ids, the common case, each lead to their own position.
  if (RoutesByID().size() == policy_routes.size()) return route_index;
  return indexed_->route_id_positions.at(route_index);
}

const std::string& EffectiveBuilder::NextHopNode(const PolicyRoute& route) const {
  if (route.src_node_id == local_node_id) return route.dst_node_id;
  if (route.dst_node_id == local_node_id) return route.src_node_id;
  return route.dst_node_id;
}

NodeNumber EffectiveBuilder::HopNodeAt(std::size_t route_index) const {
  const IndexedPolicy::RouteFacts& facts = FactsAt(route_index);
  if (facts.src_node == local_node_) return facts.dst_node;
  if (facts.dst_node == local_node_) return facts.src_node;
  return facts.dst_node;
}

const std::string& EffectiveBuilder::HopAt(std::size_t route_index) const {
  return indexed_->node_ids[HopNodeAt(route_index)];
}

const ResolvedPeer* EffectiveBuilder::HopPeerAt(std::size_t route_index) const {
  if (route_index < hop_peers_.size()) return hop_peers_[route_index];
  return peers.Find(HopAt(route_index));
}

bool EffectiveBuilder::RemoteNode(NodeNumber node) const {
  // The ids ascend with their numbers, so that only the first can be blank: the others are
  // never read.
  return node != local_node_ && (node != 0 || !indexed_->node_ids.front().empty());
}

RouteAvailabilityWord EffectiveBuilder::AvailabilityAt(std::size_t route_index) const {
  if (route_index < route_states_.size()) return route_states_[route_index].availability;
  // The record holds the policy's availability.
  if (routes_as_adopted_) return FactsAt(route_index).availability;
  return RouteAvailabilityWordOf(policy_routes[route_index].availability);
}

bool EffectiveBuilder::AvailableAt(std::size_t route_index) const {
  return AvailabilityAt(route_index) == RouteAvailabilityWord::kAvailable;
}

bool EffectiveBuilder::ActiveAt(std::size_t route_index) const {
  const bool active = route_index < route_states_.size() ? route_states_[route_index].active
                                                         : policy_routes[route_index].active;
  return active && AvailableAt(route_index);
}

bool EffectiveBuilder::BlockedByAnyAt(std::size_t route_index) const {
  if (route_index < route_states_.size()) return route_states_[route_index].blocked_by_any;
  return !policy_routes[route_index].blocked_by.empty();
}

EffectiveBuilder::RouteState EffectiveBuilder::RouteStateAt(std::size_t route_index) const {
  if (route_index < route_states_.size()) return route_states_[route_index];
  return {.availability = AvailabilityAt(route_index),
          .active = policy_routes[route_index].active,
          .blocked_by_any = BlockedByAnyAt(route_index)};
}

std::vector<EffectiveBuilder::PositionedIntent> EffectiveBuilder::PositionedByID(
    std::span<const RouteIntentEntry> intents) const {
  std::vector<PositionedIntent> positioned;
  positioned.reserve(intents.size());
  for (const RouteIntentEntry& intent : intents) {
    auto index = RoutesByID().find(intent.route_id);
    if (index != RoutesByID().end()) positioned.push_back({&intent, index->second});
  }
  return positioned;
}

const PolicyRoute* EffectiveBuilder::RouteByID(const RouteID& route_id) const {
  auto it = RoutesByID().find(route_id);
  return it == RoutesByID().end() ? nullptr : &policy_routes[it->second];
}

}  // namespace cv::component::connectivity
