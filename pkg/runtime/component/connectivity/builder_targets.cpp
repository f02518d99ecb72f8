// How every target stands after activation, and the state the build leaves.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/prefetch.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

model::ConnectivityStatusReason RouteConflictReason() {
  return {"route_conflict", "This target is blocked by another policy route."};
}

Diagnostic DestinationInactiveDiagnostic(const TargetID& target_id, std::string_view availability) {
  const std::string quoted = base::Quote(target_id);
  if (availability == model::kConnectivityAvailabilityBlocked) {
    return {"dst_route_blocked",
            fmt::format("requested target {} has a blocked destination route", quoted)};
  }
  if (availability == model::kConnectivityAvailabilityUnverified) {
    return {"dst_route_unverified",
            fmt::format("requested target {} has an unverified destination route", quoted)};
  }
  if (availability == model::kConnectivityAvailabilityUnavailable) {
    return {"dst_route_unavailable",
            fmt::format("requested target {} has an unavailable destination route", quoted)};
  }
  return {"dst_route_inactive",
          fmt::format("requested target {} has no active destination route", quoted)};
}

}  // namespace

std::span<const std::size_t> EffectiveBuilder::RoutesForStatus(
    std::span<const std::size_t> route_indices, std::vector<std::size_t>& wanted) const {
  wanted.clear();
  for (std::size_t i : route_indices) {
    if (EffectiveRouteIntentAt(positions_.IndexOfRouteID(i)).Any()) wanted.push_back(i);
  }
  if (wanted.empty() || wanted.size() == route_indices.size()) return route_indices;
  return wanted;
}

std::string EffectiveBuilder::AvailabilityOf(std::span<const std::size_t> route_indices) const {
  for (RouteAvailabilityWord word :
       {RouteAvailabilityWord::kAvailable, RouteAvailabilityWord::kUnavailable,
        RouteAvailabilityWord::kBlocked, RouteAvailabilityWord::kUnverified}) {
    for (std::size_t i : route_indices) {
      if (AvailabilityAt(i) == word) return std::string(RouteAvailabilityText(word));
    }
  }
  return std::string(model::kConnectivityAvailabilityUnverified);
}

model::ConnectivityStatusReason EffectiveBuilder::TargetUnavailableStatusReason(
    std::span<const std::size_t> status_routes) const {
  for (std::size_t i : status_routes) {
    if (AvailabilityAt(i) != RouteAvailabilityWord::kUnavailable) continue;
    if (!positions_.RemoteNode(positions_.HopNodeAt(i))) continue;
    const ResolvedPeer* peer = HopPeerAt(i);
    if (peer == nullptr) {
      return {"peer_missing", "The forwarding node is not currently available."};
    }
    if (!peers_.SummaryOf(*peer).usable) {
      return {"peer_unreachable", "The forwarding node is currently unreachable."};
    }
  }
  return {"target_unavailable", "A live prerequisite for this target is currently unavailable."};
}

std::optional<model::ConnectivityStatusReason> EffectiveBuilder::TargetStatusReason(
    std::span<const std::size_t> status_routes, const model::Target& target) const {
  const auto any_blocked_by = [&] {
    return std::any_of(status_routes.begin(), status_routes.end(),
                       [&](std::size_t i) { return BlockedByAnyAt(i); });
  };
  const std::string status = target.EffectiveStatus();
  if (status == model::kEffectiveTargetStatusBlocked) {
    if (any_blocked_by()) return RouteConflictReason();
    return model::ConnectivityStatusReason{"target_blocked",
                                           "Connectivity policy currently blocks this target."};
  }
  if (status == model::kEffectiveTargetStatusPartial) {
    if (any_blocked_by()) return RouteConflictReason();
    for (std::size_t i : status_routes) {
      const RouteAvailabilityWord availability = AvailabilityAt(i);
      if (availability == RouteAvailabilityWord::kUnavailable) {
        return TargetUnavailableStatusReason(status_routes);
      }
      if (availability == RouteAvailabilityWord::kUnverified) {
        return model::ConnectivityStatusReason{
            "target_unverified",
            "Part of this target could not be verified against current policy and peer facts."};
      }
    }
    return model::ConnectivityStatusReason{"target_partially_active",
                                           "Only part of this target is currently active."};
  }
  if (status == model::kEffectiveTargetStatusUnknown) {
    return model::ConnectivityStatusReason{"target_status_unknown",
                                           "The target status could not be determined."};
  }
  if (status == model::kEffectiveTargetStatusUnverified) {
    return model::ConnectivityStatusReason{
        "target_unverified",
        "This target could not be verified against current policy and peer facts."};
  }
  if (status == model::kEffectiveTargetStatusUnavailable) {
    return TargetUnavailableStatusReason(status_routes);
  }
  return std::nullopt;
}

void EffectiveBuilder::SummarizeTargets() {
  status_codes_.ClearTargets(policy_.targets.size());
  std::vector<std::size_t> wanted;  // kept between targets for its memory
  for (std::size_t t = 0; t < policy_.targets.size(); ++t) {
    if (t + kPrefetchRecordsAhead < policy_.targets.size()) {
      const model::Target& ahead = policy_.targets[t + kPrefetchRecordsAhead];
      PrefetchForWriting(&ahead.availability, &ahead.status_reason + 1);
    }
    model::Target& target = policy_.targets[t];
    const std::span<const std::size_t> status_routes =
        RoutesForStatus(positions_.RoutesOfTargetAt(t), wanted);
    target.availability = AvailabilityOf(status_routes);
    target.activation = ActivationOf(status_routes);
    target.status_reason = TargetStatusReason(status_routes, target);
    status_codes_.AddTarget(target);
  }
}

std::vector<std::string> EffectiveBuilder::FanoutForTarget(const TargetID& target_id) const {
  return FanoutOf(positions_.RoutesOfTarget(target_id));
}

std::vector<std::string> EffectiveBuilder::FanoutOf(
    std::span<const std::size_t> route_indices) const {
  std::vector<std::string> nodes;
  for (std::size_t i : route_indices) {
    const IndexedPolicy::RouteFacts& route = positions_.FactsAt(i);
    const std::string& dst = positions_.indexed().node_ids[route.dst_node];
    if (route.src_node == positions_.local_node() && !dst.empty() &&
        EffectiveRouteIntentAt(positions_.IndexOfRouteID(i)).local_selection) {
      nodes.push_back(dst);
    }
  }
  return SortCompactStrings(nodes).value_or(std::vector<std::string>{});
}

State EffectiveBuilder::BuildState(const msg::NullableList<msg::ActiveTarget>& requested) {
  State state;
  state.requested_connectivity.dst_targets = NormalizeActiveTargets(requested);
  std::vector<TargetID> kept;
  std::vector<msg::ActiveTarget> src_targets;
  for (std::size_t k = 0; k < source_selections_.size(); ++k) {
    const TargetID& id = source_selections_[k];
    const std::span<const std::size_t> target_routes =
        positions_.RoutesOfTargetAt(source_selection_targets_.at(k));
    std::vector<std::size_t> routes;
    for (std::size_t i : target_routes) {
      const IndexedPolicy::RouteFacts& r = positions_.FactsAt(i);
      if (r.connectivity_class == RouteClass::kSelectable &&
          r.src_node == positions_.local_node()) {
        routes.push_back(i);
      }
    }
    std::vector<std::size_t> wanted;
    const std::span<const std::size_t> status_routes = RoutesForStatus(routes, wanted);
    const std::string availability = AvailabilityOf(status_routes);
    const std::string activation = ActivationOf(status_routes);
    const std::string quoted = base::Quote(id);
    const bool inactive = activation == model::kConnectivityActivationInactive;
    if (inactive && availability == model::kConnectivityAvailabilityBlocked) {
      AddDiagnostic("source_target_blocked", fmt::format("selected target {} is blocked", quoted));
      continue;
    }
    if (inactive && availability == model::kConnectivityAvailabilityUnverified) {
      AddDiagnostic("source_target_unverified",
                    fmt::format("selected target {} is unverified", quoted));
      continue;
    }
    if (availability == model::kConnectivityAvailabilityUnavailable) {
      AddDiagnostic(
          "source_target_unavailable",
          fmt::format("selected target {} is retained but currently unavailable", quoted));
    }
    if (activation == model::kConnectivityActivationPartial) {
      AddDiagnostic("source_target_partial",
                    fmt::format("selected target {} is partially active", quoted));
    }
    kept.push_back(id);
    for (std::string& node : FanoutOf(target_routes)) {
      src_targets.push_back({local_node_id_, std::move(node), id});
    }
  }
  std::vector<msg::ActiveTarget> dst_targets;
  for (std::size_t k = 0; k < dst_requests_.size(); ++k) {
    const msg::ActiveTarget& request = dst_requests_[k];
    std::vector<std::size_t> routes;
    const NodeNumber src = dst_request_sources_.at(k);
    for (std::size_t i : positions_.RoutesOfTargetAt(dst_request_targets_.at(k))) {
      const IndexedPolicy::RouteFacts& r = positions_.FactsAt(i);
      // The request's destination is the local node.
      if (r.connectivity_class == RouteClass::kSelectable && r.src_node == src &&
          r.dst_node == positions_.local_node()) {
        routes.push_back(i);
      }
    }
    std::vector<std::size_t> wanted;
    const std::span<const std::size_t> status_routes = RoutesForStatus(routes, wanted);
    const std::string activation = ActivationOf(status_routes);
    if (activation == model::kConnectivityActivationInactive) {
      diagnostics_.push_back(
          DestinationInactiveDiagnostic(request.target_id, AvailabilityOf(status_routes)));
      continue;
    }
    if (activation == model::kConnectivityActivationPartial) {
      AddDiagnostic("dst_target_partial", fmt::format("requested target {} is partially active",
                                                      base::Quote(request.target_id)));
    }
    dst_targets.push_back(request);
  }
  if (!kept.empty()) state.selected_target_ids = kept;
  state.preferred_source_peers = NormalizePreferredSourcePeers(preferred_source_peers_, kept);
  state.reported_connectivity = NormalizeReportedConnectivity(
      {.src_targets = std::move(src_targets), .dst_targets = std::move(dst_targets)});
  std::vector<Diagnostic> all = std::move(policy_.diagnostics);
  all.insert(all.end(), diagnostics_.begin(), diagnostics_.end());
  policy_.diagnostics = NormalizeDiagnostics(std::move(all));
  return state;
}

}  // namespace cv::component::connectivity
