#include "pkg/runtime/runshared/records/node_connectivity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "base/strings.h"

namespace cv::runshared {
namespace {

namespace cn = connectivity;
using cn::ResolvedPolicyRoute;

bool Is(std::string_view value, std::string_view word) { return value == word; }

bool IsPermanent(const ResolvedPolicyRoute* r) {
  return r->connectivity_class == cn::kConnectivityClassPermanent;
}
bool IsSelectable(const ResolvedPolicyRoute* r) {
  return r->connectivity_class == cn::kConnectivityClassSelectable;
}
bool IsAvailable(const ResolvedPolicyRoute* r) {
  return r->availability == cn::kConnectivityAvailabilityAvailable;
}
bool IsValid(const ResolvedPolicyRoute* r) {
  return r->policy_validity == cn::kPolicyValidityValid;
}
bool IsSuppressed(const ResolvedPolicyRoute* r) {
  return !r->suppression_cause.empty() && !r->suppressed_by_route_ids.empty();
}
bool IsRuledOut(std::string_view status) {
  return Is(status, cn::kEffectiveTargetStatusBlocked) ||
         Is(status, cn::kEffectiveTargetStatusUnverified) ||
         Is(status, cn::kEffectiveTargetStatusUnknown);
}

// A selected target keeps every route; an unselected one with a permanent route only its routes
// that are not selectable.
ResolvedRoutes TargetRoutesForStatus(const ResolvedRoutes& routes, bool is_selected) {
  if (is_selected || std::none_of(routes.begin(), routes.end(), IsPermanent)) return routes;
  ResolvedRoutes kept;
  for (const ResolvedPolicyRoute* r : routes) {
    if (!IsSelectable(r)) kept.push_back(r);
  }
  return kept;
}

std::string StatusFrom(std::string_view availability, std::string_view activation) {
  if (Is(availability, cn::kConnectivityAvailabilityBlocked)) {
    return std::string(cn::kEffectiveTargetStatusBlocked);
  }
  if (Is(availability, cn::kConnectivityAvailabilityAvailable)) {
    if (Is(activation, cn::kConnectivityActivationActive) ||
        Is(activation, cn::kConnectivityActivationPartial) ||
        Is(activation, cn::kConnectivityActivationInactive)) {
      return std::string(activation);
    }
    return std::string(cn::kEffectiveTargetStatusUnknown);
  }
  if (Is(availability, cn::kConnectivityAvailabilityUnverified)) {
    return std::string(cn::kEffectiveTargetStatusUnverified);
  }
  if (Is(availability, cn::kConnectivityAvailabilityUnavailable)) {
    return std::string(cn::kEffectiveTargetStatusUnavailable);
  }
  return std::string(cn::kEffectiveTargetStatusUnknown);
}

// The reason of the first route that has one and passes keep, else the target's.
template <class Keep>
PolicyStatusReason FirstRouteReason(const ResolvedRoutes& routes, const cn::Target& target,
                                    Keep keep) {
  for (const ResolvedPolicyRoute* r : routes) {
    if (keep(r) && r->status_reason) return r->status_reason;
  }
  return target.status_reason;
}

PolicyStatusReason FirstRouteReason(const ResolvedRoutes& routes, const cn::Target& target) {
  return FirstRouteReason(routes, target, [](const ResolvedPolicyRoute*) { return true; });
}

bool FallbackWinnerAuthorizesTargetInventory(const ResolvedPolicyRoute& w,
                                             const ResolvedPolicyRoute& r,
                                             const cn::Target& target) {
  if (w.connectivity_class != r.connectivity_class || !IsValid(&w) || !IsAvailable(&w) ||
      !w.active || w.target_id != target.id || w.dst_node_id.empty()) {
    return false;
  }
  if (IsPermanent(&w)) return w.intent.permanent_route && w.IsOperational();
  if (IsSelectable(&w)) return w.intent.local_selection;
  return false;
}

// Whether every counted route of a network target is suppressed in favour of one and the same
// other node that may serve the target itself.
bool TargetRoutesHaveQueryableFallback(const ResolvedRoutes& routes,
                                       const ResolvedRoutesByID& by_id, bool is_selected,
                                       const cn::Target& target) {
  bool counted = false;
  const std::string* winner_node = nullptr;
  for (const ResolvedPolicyRoute* r : routes) {
    if (!IsPermanent(r) && !(is_selected && IsSelectable(r))) continue;
    counted = true;
    if (r->target_id != target.id || r->src_node_id.empty() || r->dst_node_id.empty() ||
        r->dst.type != "net" || r->dst.id != target.dst.id) {
      return false;
    }
    if (!IsValid(r) || !IsAvailable(r)) return false;
    if (IsPermanent(r) && !r->intent.permanent_route) return false;
    if (r->suppression_cause != cn::kRouteSuppressionCausePreferredPeer &&
        r->suppression_cause != cn::kRouteSuppressionCauseFallbackElection) {
      return false;
    }
    if (r->suppressed_by_route_ids.empty()) return false;
    for (const cn::RouteID& id : r->suppressed_by_route_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) return false;
      const ResolvedPolicyRoute& w = *it->second;
      if (!FallbackWinnerAuthorizesTargetInventory(w, *r, target) || w.target_id != target.id ||
          w.src_node_id != r->src_node_id || w.dst.type != "net" || w.dst.id != target.dst.id ||
          w.dst_node_id == r->dst_node_id) {
        return false;
      }
      if (winner_node != nullptr && *winner_node != w.dst_node_id) return false;
      winner_node = &w.dst_node_id;
    }
  }
  return counted && winner_node != nullptr;
}

// The node's trimmed name, else its trimmed serial.
std::string TargetStatusNodeName(const Node& node) {
  std::string_view name = base::TrimSpace(node.name);
  if (name.empty()) name = base::TrimSpace(node.serial);
  return std::string(name);
}

// Why a target through this node is unavailable, when the node's state explains it.
PolicyStatusReason TargetUnavailableNodeStatusReason(const Node& node) {
  struct Row {
    std::string_view status, code, word;
  };
  static constexpr Row kRows[] = {
      {kLinkStatusBroken, "forwarding_node_broken", "broken"},
      {kEffectiveLinkStatusOffline, "forwarding_node_offline", "offline"},
      {kEffectiveLinkStatusTimedOut, "forwarding_node_timed_out", "timed out"},
      {kEffectiveLinkStatusActivating, "forwarding_node_activating", "activating"},
      {kEffectiveLinkStatusRestricted, "forwarding_node_restricted", "restricted"},
      {kEffectiveLinkStatusDeactivating, "forwarding_node_deactivating", "deactivating"},
  };
  for (const Row& row : kRows) {
    if (node.effective_link_status != row.status) continue;
    const std::string name = TargetStatusNodeName(node);
    return cn::ConnectivityStatusReason{
        std::string(row.code), name.empty()
                                   ? fmt::format("The node is {}.", row.word)
                                   : fmt::format("Node {} is {}.", base::Quote(name), row.word)};
  }
  return std::nullopt;
}

std::vector<std::string> ExportPortRanges(const std::vector<cn::PortRange>& ranges) {
  std::vector<std::string> texts;
  texts.reserve(ranges.size());
  for (const cn::PortRange& range : ranges) {
    const std::uint16_t end = range.end == 0 ? range.start : range.end;
    texts.push_back(range.start == end ? fmt::format("{}", range.start)
                                       : fmt::format("{}-{}", range.start, end));
  }
  return texts;
}

}  // namespace

std::pair<cn::EffectiveTargetStatus, PolicyStatusReason> DeriveConnectivityTargetStatus(
    const ResolvedRoutes& all_routes, bool is_selected, const cn::Target& target) {
  const ResolvedRoutes routes = TargetRoutesForStatus(all_routes, is_selected);
  const bool permanent = std::any_of(routes.begin(), routes.end(), IsPermanent);
  if (routes.empty()) {
    const std::string s = StatusFrom(target.availability, target.activation);
    if (!is_selected) {
      if (IsRuledOut(s)) return {s, target.status_reason};
      return {std::string(cn::kEffectiveTargetStatusInactive), std::nullopt};
    }
    if (Is(s, cn::kEffectiveTargetStatusInactive)) {
      return {std::string(cn::kEffectiveTargetStatusUnavailable), target.status_reason};
    }
    return {s, target.status_reason};
  }
  const auto with_availability = [](std::string_view availability) {
    return [availability](const ResolvedPolicyRoute* r) { return r->availability == availability; };
  };
  for (std::string_view word :
       {cn::kConnectivityAvailabilityBlocked, cn::kConnectivityAvailabilityUnverified}) {
    if (std::any_of(routes.begin(), routes.end(), with_availability(word))) {
      return {std::string(word), FirstRouteReason(routes, target, with_availability(word))};
    }
  }
  const bool known = std::all_of(routes.begin(), routes.end(), [](const ResolvedPolicyRoute* r) {
    return IsAvailable(r) || r->availability == cn::kConnectivityAvailabilityUnavailable;
  });
  if (!known) return {std::string(cn::kEffectiveTargetStatusUnknown), target.status_reason};

  const bool any_available = std::any_of(routes.begin(), routes.end(), IsAvailable);
  const auto active = static_cast<std::size_t>(
      std::count_if(routes.begin(), routes.end(),
                    [](const ResolvedPolicyRoute* r) { return IsAvailable(r) && r->active; }));
  const std::string_view activation = active == routes.size() ? cn::kConnectivityActivationActive
                                      : active > 0            ? cn::kConnectivityActivationPartial
                                                              : cn::kConnectivityActivationInactive;
  std::string s = StatusFrom(any_available ? cn::kConnectivityAvailabilityAvailable
                                           : cn::kConnectivityAvailabilityUnavailable,
                             activation);
  if (!is_selected && !permanent) {
    return {std::string(cn::kEffectiveTargetStatusInactive), std::nullopt};
  }
  if (Is(s, cn::kEffectiveTargetStatusActive) || Is(s, cn::kEffectiveTargetStatusPartial)) {
    return {s, FirstRouteReason(routes, target)};
  }
  if (std::all_of(routes.begin(), routes.end(),
                  [](const ResolvedPolicyRoute* r) { return IsAvailable(r) && IsSuppressed(r); })) {
    return {"available", std::nullopt};
  }
  if (Is(s, cn::kEffectiveTargetStatusInactive)) s = cn::kEffectiveTargetStatusUnavailable;
  return {s, FirstRouteReason(routes, target)};
}

std::vector<cn::ConnectivityClass> ConnectivityClassesForRoutes(const ResolvedRoutes& routes) {
  std::vector<cn::ConnectivityClass> classes;
  classes.reserve(2);
  if (std::any_of(routes.begin(), routes.end(), IsPermanent)) {
    classes.emplace_back(cn::kConnectivityClassPermanent);
  }
  if (std::any_of(routes.begin(), routes.end(), IsSelectable)) {
    classes.emplace_back(cn::kConnectivityClassSelectable);
  }
  return classes;
}

bool CanSelectConnectivityTarget(const ResolvedRoutes& routes, const cn::Target& target) {
  if (routes.empty()) return !IsRuledOut(StatusFrom(target.availability, target.activation));
  ResolvedRoutes selectable;
  std::copy_if(routes.begin(), routes.end(), std::back_inserter(selectable), IsSelectable);
  if (selectable.empty()) return false;
  return !IsRuledOut(DeriveConnectivityTargetStatus(selectable, false, target).first);
}

bool CanQueryConnectivityTargetDevices(const ResolvedRoutes& routes, bool is_selected,
                                       const ResolvedRoutesByID& by_id, const cn::Target& target) {
  if (target.dst.type != "net" && target.dst.type != "node") return false;
  for (const ResolvedPolicyRoute* r : routes) {
    if (IsPermanent(r) && r->IsOperational()) return true;
    if (IsSelectable(r) && is_selected && r->intent.local_selection && IsValid(r) &&
        IsAvailable(r) && r->active) {
      return true;
    }
  }
  return target.dst.type == "net" &&
         TargetRoutesHaveQueryableFallback(routes, by_id, is_selected, target);
}

cn::ConnectivityStatusReason ExplainConnectivityTargetSuppression(
    const ResolvedRoutes& routes, const ResolvedRoutesByID& by_id,
    const std::function<std::string(const std::string&)>& name_of) {
  std::string_view cause;
  const ResolvedPolicyRoute* winner = nullptr;
  for (const ResolvedPolicyRoute* r : routes) {
    if (!IsSuppressed(r)) continue;
    auto it = by_id.find(r->suppressed_by_route_ids.front());
    if (it == by_id.end()) continue;
    if (winner == nullptr || r->suppression_cause == cn::kRouteSuppressionCausePreferredPeer) {
      cause = r->suppression_cause;
      winner = it->second;
    }
    if (cause == cn::kRouteSuppressionCausePreferredPeer) break;
  }
  std::string name;
  if (winner != nullptr && name_of) {
    name = std::string(base::TrimSpace(name_of(winner->next_hop_peer_id)));
  }
  if (cause == cn::kRouteSuppressionCausePreferredPeer) {
    return {"preferred_peer_selected",
            name.empty()
                ? "This target's active path is through another node."
                : fmt::format("This target's active path is through node {}.", base::Quote(name))};
  }
  if (cause == cn::kRouteSuppressionCauseFallbackElection) {
    return {"fallback_peer_selected",
            name.empty() ? "This target's active path was selected automatically through another "
                           "node."
                         : fmt::format("This target's active path is through node {}, which was "
                                       "selected automatically.",
                                       base::Quote(name))};
  }
  return {"alternate_path_available",
          "This node provides an available alternative path for the target."};
}

std::optional<ConnectivityStatusReason> NewConnectivityTargetStatusReason(
    std::string_view status, const PolicyStatusReason& reason) {
  if (reason && !reason->code.empty() && !reason->message.empty()) {
    return ConnectivityStatusReason{reason->code, reason->message};
  }
  struct Row {
    std::string_view status, code, message;
  };
  static constexpr Row kRows[] = {
      {"blocked", "target_blocked", "Connectivity policy currently blocks this target."},
      {"partial", "target_partially_active", "Only part of this target is currently active."},
      {"unknown", "target_status_unknown", "The target status could not be determined."},
      {"available", "alternate_path_available",
       "This node provides an available alternative path for the target."},
      {"unverified", "target_unverified",
       "This target could not be verified against current policy and peer facts."},
      {"unavailable", "target_unavailable",
       "A live prerequisite for this target is currently unavailable."},
  };
  for (const Row& row : kRows) {
    if (row.status == status) {
      return ConnectivityStatusReason{std::string(row.code), std::string(row.message)};
    }
  }
  return std::nullopt;
}

ConnectivityTrafficSelector ExportTrafficSelector(const cn::TrafficSelector& selector) {
  return {selector.service_ids, selector.protocol, ExportPortRanges(selector.source_ports),
          ExportPortRanges(selector.destination_ports)};
}

NodeConnectivityRoute ExportNodeConnectivityRoute(const cn::PolicyRoute& route) {
  NodeConnectivityRoute row;
  row.id = route.id;
  if (!route.dst_prefixes.empty()) row.allowed_ip = route.dst_prefixes.front().String();
  row.traffic_selector = ExportTrafficSelector(route.traffic_selector);
  row.connectivity_class = route.connectivity_class;
  row.effective_status = route.EffectiveStatus();
  row.policy_ids.reserve(route.policies.size());
  for (const cn::PolicyReference& policy : route.policies) row.policy_ids.push_back(policy.id);
  std::sort(row.policy_ids.begin(), row.policy_ids.end());
  row.policy_ids.erase(std::unique(row.policy_ids.begin(), row.policy_ids.end()),
                       row.policy_ids.end());
  row.blocked_by = route.blocked_by;
  return row;
}

NodeConnectivityTarget ExportNodeConnectivityTarget(
    const cn::Target& target, const Node& forwarding_node, const ResolvedRoutes& routes,
    const TargetIDSet& selected, const ResolvedRoutesByID& by_id, const NodesBySerial& nodes) {
  NodeConnectivityTarget out;
  out.is_selected = selected.contains(target.id);
  auto [status, reason] = DeriveConnectivityTargetStatus(routes, out.is_selected, target);
  out.connectivity_classes = ConnectivityClassesForRoutes(routes);
  if (status == "available") {
    reason = ExplainConnectivityTargetSuppression(routes, by_id, [&](const std::string& serial) {
      auto it = nodes.find(serial);
      std::string name = it == nodes.end() ? std::string() : TargetStatusNodeName(it->second);
      return name.empty() ? serial : name;
    });
  }
  if (status == cn::kEffectiveTargetStatusUnavailable) {
    if (PolicyStatusReason node_reason = TargetUnavailableNodeStatusReason(forwarding_node)) {
      reason = std::move(node_reason);
    }
  }
  out.routes.reserve(routes.size());
  for (const ResolvedPolicyRoute* r : routes) out.routes.push_back(ExportNodeConnectivityRoute(*r));
  std::sort(
      out.routes.begin(), out.routes.end(),
      [](const NodeConnectivityRoute& a, const NodeConnectivityRoute& b) { return a.id < b.id; });
  out.can_select = CanSelectConnectivityTarget(routes, target);
  out.can_query_devices = CanQueryConnectivityTargetDevices(routes, out.is_selected, by_id, target);
  out.status_reason = NewConnectivityTargetStatusReason(status, reason);
  out.destination = {target.dst.type, target.dst.id, target.label, target.destination_network_type};
  out.eligible_sources.reserve(target.eligible_sources.size());
  for (const cn::SubjectRef& source : target.eligible_sources) {
    auto it = target.eligible_source_names.find(source);
    out.eligible_sources.push_back(
        {source.type, source.id,
         it == target.eligible_source_names.end() ? std::string() : it->second, ""});
  }
  out.id = target.id;
  out.name = target.label;
  out.effective_status = std::move(status);
  return out;
}

NodeConnectivityTargets NewNodeConnectivityTargets(const NodeConnectivityTargets& targets) {
  std::vector<std::string> lowered;
  lowered.reserve(targets.size());
  for (const NodeConnectivityTarget& t : targets) lowered.push_back(base::ToLower(t.name));
  std::vector<std::size_t> order(targets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (int c = lowered[a].compare(lowered[b]); c != 0) return c < 0;
    return targets[a].id < targets[b].id;
  });
  NodeConnectivityTargets sorted;
  sorted.reserve(targets.size());
  for (std::size_t i : order) sorted.push_back(targets[i]);
  return sorted;
}

ConnectivitySummary Summary(const NodeConnectivityTargets& targets) {
  ConnectivitySummary s;
  bool permanent_seen = false;
  std::vector<const std::string*> collected;
  const auto has_class = [](const NodeConnectivityTarget& t, std::string_view c) {
    return std::find(t.connectivity_classes.begin(), t.connectivity_classes.end(), c) !=
           t.connectivity_classes.end();
  };
  for (const NodeConnectivityTarget& t : targets) {
    const bool permanent = has_class(t, cn::kConnectivityClassPermanent);
    if (has_class(t, cn::kConnectivityClassSelectable)) ++s.selectable_target_count;
    if (t.is_selected) {
      s.is_selected = true;
      ++s.selected_count;
    }
    if (t.can_select) s.can_select = true;
    if (permanent) permanent_seen = true;
    if (permanent || t.is_selected) collected.push_back(&t.effective_status);
  }
  s.target_count = static_cast<std::int64_t>(targets.size());
  const auto all_equal = [](const auto& list, auto get) {
    return std::all_of(list.begin(), list.end(),
                       [&](const auto& x) { return get(x) == get(list.front()); });
  };
  if (!collected.empty()) {
    if (all_equal(collected, [](const std::string* p) { return *p; })) {
      s.effective_status = *collected.front();
      if (s.effective_status == cn::kEffectiveTargetStatusActive && !permanent_seen &&
          s.selected_count != s.selectable_target_count) {
        s.effective_status = cn::kEffectiveTargetStatusPartial;
      }
    } else {
      s.effective_status = cn::kEffectiveTargetStatusPartial;
    }
  } else if (s.can_select) {
    s.effective_status = cn::kEffectiveTargetStatusInactive;
  } else if (targets.empty()) {
    s.effective_status = cn::kEffectiveTargetStatusUnknown;
  } else if (all_equal(targets,
                       [](const NodeConnectivityTarget& t) { return t.effective_status; })) {
    s.effective_status = targets.front().effective_status;
  } else {
    s.effective_status = cn::kEffectiveTargetStatusPartial;
  }
  return s;
}

}  // namespace cv::runshared
