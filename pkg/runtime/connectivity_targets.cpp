#include "pkg/runtime/connectivity_targets.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/runshared/records/node_connectivity.h"

namespace cv::runtime {

const base::Error ErrConnectivityServiceUnavailable =
    base::Error::New("connectivity service is unavailable");

namespace {

namespace cn = ::cv::connectivity;
using runshared::ConnectivityRoute;
using runshared::ConnectivityTarget;
using runshared::ConnectivityTargetGroup;
using runshared::NodeRef;
using runshared::ResolvedRoutes;
using runshared::ResolvedRoutesByID;

bool IsAvailable(const cn::PolicyRoute& r) {
  return r.availability == cn::kConnectivityAvailabilityAvailable;
}

ConnectivityRoute ExportConnectivityRoute(const cn::PolicyRoute& route) {
  ConnectivityRoute row;
  row.id = route.id;
  if (!route.dst_prefixes.empty()) row.allowed_ip = route.dst_prefixes.front().String();
  row.traffic_selector = runshared::ExportTrafficSelector(route.traffic_selector);
  row.policy_effect = "allow";
  row.connectivity_class = route.connectivity_class;
  row.availability = route.availability;
  row.activation =
      std::string(route.active && IsAvailable(route) ? cn::kConnectivityActivationActive
                                                     : cn::kConnectivityActivationInactive);
  for (const cn::PolicyReference& p : route.policies) row.policy_ids.push_back(p.id);
  std::sort(row.policy_ids.begin(), row.policy_ids.end());
  row.policy_ids.erase(std::unique(row.policy_ids.begin(), row.policy_ids.end()),
                       row.policy_ids.end());
  row.blocked_by = route.blocked_by;
  return row;
}

// A selected target counts all its routes; an unselected one leaves out its selectable routes
// while it has a permanent one.
ResolvedRoutes RoutesForTargetStatus(const ResolvedRoutes& routes, bool selected) {
  if (selected) return routes;
  const auto has = [&](std::string_view cls) {
    return std::any_of(routes.begin(), routes.end(),
                       [&](const auto* r) { return r->connectivity_class == cls; });
  };
  if (!has(cn::kConnectivityClassPermanent)) return routes;
  ResolvedRoutes kept;
  for (const auto* r : routes) {
    if (r->connectivity_class != cn::kConnectivityClassSelectable) kept.push_back(r);
  }
  return kept;
}

std::string SummarizeRouteAvailability(const ResolvedRoutes& routes) {
  const auto all = [&](std::string_view word) {
    return !routes.empty() && std::all_of(routes.begin(), routes.end(),
                                          [&](const auto* r) { return r->availability == word; });
  };
  for (std::string_view word :
       {cn::kConnectivityAvailabilityUnverified, cn::kConnectivityAvailabilityBlocked,
        cn::kConnectivityAvailabilityUnavailable}) {
    if (all(word)) return std::string(word);
  }
  return std::string(cn::kConnectivityAvailabilityAvailable);
}

std::string TargetActivation(const ResolvedRoutes& routes) {
  std::size_t n = 0;
  std::size_t k = 0;
  for (const auto* r : routes) {
    if (r->availability == cn::kConnectivityAvailabilityBlocked ||
        r->availability == cn::kConnectivityAvailabilityUnverified) {
      continue;
    }
    ++n;
    if (r->active && IsAvailable(*r)) ++k;
  }
  if (n > 0 && k == n) return std::string(cn::kConnectivityActivationActive);
  if (k > 0) return std::string(cn::kConnectivityActivationPartial);
  return std::string(cn::kConnectivityActivationInactive);
}

ConnectivityTarget ExportConnectivityTarget(const ResolvedRoutes& routes, bool selected,
                                            const ResolvedRoutesByID& by_id,
                                            const std::unordered_map<std::string, NodeRef>& nodes,
                                            const cn::Target& target) {
  auto [status, reason] = runshared::DeriveConnectivityTargetStatus(routes, selected, target);
  if (status == "available") {
    reason =
        runshared::ExplainConnectivityTargetSuppression(routes, by_id, [&](const std::string& id) {
          if (auto it = nodes.find(id); it != nodes.end()) {
            std::string name(base::TrimSpace(it->second.name));
            if (!name.empty()) return name;
            return std::string(base::TrimSpace(it->second.serial));
          }
          return std::string(base::TrimSpace(id));
        });
  }
  ConnectivityTarget out;
  out.id = target.id;
  out.label = target.label;
  out.is_selected = selected;
  out.can_select = runshared::CanSelectConnectivityTarget(routes, target);
  out.can_query_devices =
      runshared::CanQueryConnectivityTargetDevices(routes, selected, by_id, target);
  out.connectivity_classes = runshared::ConnectivityClassesForRoutes(routes);
  out.dst = {target.dst.type, target.dst.id, target.label, target.destination_network_type};
  for (const cn::SubjectRef& source : target.eligible_sources) {
    auto it = target.eligible_source_names.find(source);
    out.eligible_sources.push_back(
        {source.type, source.id, it == target.eligible_source_names.end() ? "" : it->second, ""});
  }
  for (const auto* r : routes) out.routes.push_back(ExportConnectivityRoute(*r));
  std::sort(out.routes.begin(), out.routes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.id, a.allowed_ip) < std::tie(b.id, b.allowed_ip);
  });
  const ResolvedRoutes status_routes = RoutesForTargetStatus(routes, selected);
  out.availability = SummarizeRouteAvailability(status_routes);
  out.activation = TargetActivation(status_routes);
  out.effective_status = status;
  out.status_reason = runshared::NewConnectivityTargetStatusReason(status, reason);
  return out;
}

void SummarizeGroup(ConnectivityTargetGroup& group) {
  const auto any = [&](auto pred) {
    return std::any_of(group.targets.begin(), group.targets.end(), pred);
  };
  group.availability = std::string(cn::kConnectivityAvailabilityUnverified);
  if (any([](const auto& t) { return t.availability == cn::kConnectivityAvailabilityAvailable; })) {
    group.availability = std::string(cn::kConnectivityAvailabilityAvailable);
  } else {
    for (std::string_view word :
         {cn::kConnectivityAvailabilityUnavailable, cn::kConnectivityAvailabilityBlocked,
          cn::kConnectivityAvailabilityUnverified}) {
      if (any([&](const auto& t) { return t.availability == word; })) {
        group.availability = std::string(word);
        break;
      }
    }
  }
  const bool all_active =
      !group.targets.empty() &&
      std::all_of(group.targets.begin(), group.targets.end(),
                  [](const auto& t) { return t.activation == cn::kConnectivityActivationActive; });
  if (all_active) {
    group.activation = std::string(cn::kConnectivityActivationActive);
  } else if (any([](const auto& t) {
               return t.activation == cn::kConnectivityActivationActive ||
                      t.activation == cn::kConnectivityActivationPartial;
             })) {
    group.activation = std::string(cn::kConnectivityActivationPartial);
  } else {
    group.activation = std::string(cn::kConnectivityActivationInactive);
  }
}

}  // namespace

runshared::ConnectivitySnapshot BuildConnectivitySnapshot(
    const runshared::NodeCatalogSnapshot& catalog, const cn::ResolvedPolicySnapshot& policy) {
  const runshared::TargetIDSet selected(policy.selected_target_ids.begin(),
                                        policy.selected_target_ids.end());
  ResolvedRoutesByID by_id;
  by_id.reserve(policy.routes.size());
  for (const auto& r : policy.routes) by_id.emplace(r.id, &r);

  // Target id -> destination node -> routes, in snapshot order.
  std::unordered_map<std::string, std::vector<std::pair<std::string, ResolvedRoutes>>> routes_of;
  for (const auto& r : policy.routes) {
    if (r.target_id.empty() || r.src_node_id != policy.local_node_id || r.dst_node_id.empty()) {
      continue;
    }
    auto& per_node = routes_of[r.target_id];
    auto it = std::find_if(per_node.begin(), per_node.end(),
                           [&](const auto& p) { return p.first == r.dst_node_id; });
    if (it == per_node.end()) {
      per_node.emplace_back(r.dst_node_id, ResolvedRoutes{});
      it = std::prev(per_node.end());
    }
    it->second.push_back(&r);
  }
  std::unordered_map<std::string, NodeRef> nodes;
  nodes.reserve(catalog.nodes.size());
  for (const auto& e : catalog.nodes) nodes.emplace(e.node_id, NodeRef{e.node_id, e.name, e.fqdn});

  std::map<std::string, ConnectivityTargetGroup> groups;
  for (const cn::Target& target : policy.targets) {
    auto found = routes_of.find(target.id);
    if (found == routes_of.end()) continue;
    for (const auto& [node_id, routes] : found->second) {
      auto node = nodes.find(node_id);
      if (node == nodes.end()) continue;
      ConnectivityTargetGroup& group = groups[node_id];
      group.node = node->second;
      group.targets.push_back(
          ExportConnectivityTarget(routes, selected.contains(target.id), by_id, nodes, target));
    }
  }
  runshared::ConnectivitySnapshot out;
  for (auto& [id, group] : groups) {
    std::sort(group.targets.begin(), group.targets.end(), [](const auto& a, const auto& b) {
      return std::tie(a.label, a.id) < std::tie(b.label, b.id);
    });
    SummarizeGroup(group);
    out.target_groups.push_back(std::move(group));
  }
  std::sort(out.target_groups.begin(), out.target_groups.end(), [](const auto& a, const auto& b) {
    return std::tie(a.node.name, a.node.serial) < std::tie(b.node.name, b.node.serial);
  });
  out.selection.selected_target_ids = policy.selected_target_ids;
  return out;
}

}  // namespace cv::runtime
