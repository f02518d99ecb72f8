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
#include "pkg/runtime/component/connectivity/route_conflicts.h"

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
      [&](std::size_t i) { return positions_.FallbackGroupAt(route_indices[i]); });
}

EffectiveBuilder::EffectiveBuilder(std::string local_node_id)
    : local_node_id_(std::move(local_node_id)) {}

void EffectiveBuilder::AdoptPolicy(std::shared_ptr<const IndexedPolicy> indexed,
                                   model::ResolvedPolicySnapshot storage) {
  positions_ = PolicyPositions(std::move(indexed), local_node_id_);
  const CompiledPolicy& source = positions_.indexed().policy;
  // Storage that a build made from this very policy differs from it only in what a build sets:
  // that is set back. Other storage's targets and routes are assigned over rather than rebuilt,
  // so that their strings and lists keep their memory.
  const bool copied_from_source = storage.origin.Is(positions_.shared_indexed()) &&
                                  storage.routes.size() == source.routes.size() &&
                                  storage.targets.size() == source.targets.size();
  policy_ = CompiledPolicy{.local_node_id = local_node_id_,
                           .targets = std::move(storage.targets),
                           .routes = {},
                           .local_networks = source.local_networks,
                           .diagnostics = source.diagnostics};
  policy_routes_ = std::move(storage.routes);
  routes_as_adopted_ = true;
  prepared_.Clear();
  effective_intents_.clear();
  if (copied_from_source) {
    ResetBuildFields();
    status_codes_ = storage.origin.TakeCodes();
  } else {
    CopyPolicyPart();
    status_codes_ = {};
  }
  intents_.Reset(policy_routes_.size());
  std::size_t groups = 0;
  for (const IndexedPolicy::RouteFacts& facts : positions_.indexed().route_facts) {
    groups = std::max<std::size_t>(groups, facts.fallback_group + 1);
  }
  group_winners_.Reset(groups);
  fallback_paths_.Reset(positions_.indexed().fallback_paths_by_key.size());
}

void EffectiveBuilder::CopyPolicyPart() {
  const CompiledPolicy& source = positions_.indexed().policy;
  policy_.targets = source.targets;
  // Only the policy part: BuildResolvedSnapshot sets every resolved field, so that each route's
  // record is visited once here and once there rather than twice in full.
  policy_routes_.resize(source.routes.size());
  // A few routes ahead, the heap parts of both records are asked for while this one is copied.
  constexpr std::size_t kPrefetchAhead = 4;
  for (std::size_t i = 0; i < source.routes.size(); ++i) {
    if (i + kPrefetchAhead < source.routes.size()) {
      PrefetchHeapParts(source.routes[i + kPrefetchAhead], false);
      PrefetchHeapParts(policy_routes_[i + kPrefetchAhead], true);
    }
    static_cast<PolicyRoute&>(policy_routes_[i]) = source.routes[i];
  }
}

void EffectiveBuilder::ResetBuildFields() {
  // The policy's records are read only where the index could not tell what they hold. A few
  // records ahead, the lines of the fields set are asked for while this one is written.
  constexpr std::size_t kAhead = kPrefetchRecordsAhead;
  const CompiledPolicy& source = positions_.indexed().policy;
  for (std::size_t i = 0; i < source.targets.size(); ++i) {
    if (i + kAhead < source.targets.size()) {
      const model::Target& ahead = policy_.targets[i + kAhead];
      PrefetchForWriting(&ahead.availability, &ahead.status_reason + 1);
    }
    model::Target& target = policy_.targets[i];
    if (positions_.indexed().plain_targets[i]) {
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
      const PolicyRoute& ahead = policy_routes_[i + kAhead];
      PrefetchForWriting(&ahead.availability, &ahead.active + 1);
    }
    PolicyRoute& route = policy_routes_[i];
    if (const IndexedPolicy::RouteFacts& facts = positions_.FactsAt(i); facts.plain) {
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

model::RouteIntent EffectiveBuilder::EffectiveRouteIntent(const RouteID& route_id) const {
  auto route = positions_.RoutesByID().find(route_id);
  return route == positions_.RoutesByID().end() ? model::RouteIntent{}
                                                : EffectiveRouteIntentAt(route->second);
}

model::RouteIntent EffectiveBuilder::EffectiveRouteIntentAt(std::size_t route_index) const {
  if (route_index < effective_intents_.size()) return effective_intents_[route_index];
  if (route_index >= intents_.flags().size()) return {};
  model::RouteIntent flags = intents_.flags()[route_index];
  if (!flags.local_selection) return flags;
  if (const RouteID* winner = group_winners_.First(positions_.FallbackGroupAt(route_index))) {
    flags.local_selection = *winner == policy_routes_[route_index].id;
  }
  return flags;
}

const std::string& EffectiveBuilder::NextHopNode(const PolicyRoute& route) const {
  if (route.src_node_id == local_node_id_) return route.dst_node_id;
  if (route.dst_node_id == local_node_id_) return route.src_node_id;
  return route.dst_node_id;
}

const ResolvedPeer* EffectiveBuilder::HopPeerAt(std::size_t route_index) const {
  if (std::optional<const ResolvedPeer*> peer = prepared_.HopPeer(route_index)) return *peer;
  return peers_.Find(positions_.HopAt(route_index));
}

RouteAvailabilityWord EffectiveBuilder::AvailabilityAt(std::size_t route_index) const {
  if (const PreparedRoutes::State* state = prepared_.StateOf(route_index)) {
    return state->availability;
  }
  // The record holds the policy's availability.
  if (routes_as_adopted_) return positions_.FactsAt(route_index).availability;
  return RouteAvailabilityWordOf(policy_routes_[route_index].availability);
}

bool EffectiveBuilder::AvailableAt(std::size_t route_index) const {
  return AvailabilityAt(route_index) == RouteAvailabilityWord::kAvailable;
}

bool EffectiveBuilder::ActiveAt(std::size_t route_index) const {
  const PreparedRoutes::State* state = prepared_.StateOf(route_index);
  const bool active = state != nullptr ? state->active : policy_routes_[route_index].active;
  return active && AvailableAt(route_index);
}

bool EffectiveBuilder::BlockedByAnyAt(std::size_t route_index) const {
  if (const PreparedRoutes::State* state = prepared_.StateOf(route_index)) {
    return state->blocked_by_any;
  }
  return !policy_routes_[route_index].blocked_by.empty();
}

PreparedRoutes::State EffectiveBuilder::RouteStateAt(std::size_t route_index) const {
  if (const PreparedRoutes::State* state = prepared_.StateOf(route_index)) return *state;
  return {.availability = AvailabilityAt(route_index),
          .active = policy_routes_[route_index].active,
          .blocked_by_any = BlockedByAnyAt(route_index)};
}

std::vector<PositionedIntent> EffectiveBuilder::PositionedByID(
    std::span<const RouteIntentEntry> intents) const {
  std::vector<PositionedIntent> positioned;
  positioned.reserve(intents.size());
  for (const RouteIntentEntry& intent : intents) {
    auto index = positions_.RoutesByID().find(intent.route_id);
    if (index != positions_.RoutesByID().end()) positioned.push_back({&intent, index->second});
  }
  return positioned;
}

std::unordered_map<RouteID, std::vector<RouteID>> EffectiveBuilder::ResolveConflicts(
    std::span<const RouteIntentEntry> selected) const {
  // An intent of no route has no prefixes, so it takes part in no conflict.
  return RouteConflicts(positions_, policy_routes_).Resolve(PositionedByID(selected));
}

const PolicyRoute* EffectiveBuilder::RouteByID(const RouteID& route_id) const {
  auto it = positions_.RoutesByID().find(route_id);
  return it == positions_.RoutesByID().end() ? nullptr : &policy_routes_[it->second];
}

}  // namespace cv::component::connectivity
