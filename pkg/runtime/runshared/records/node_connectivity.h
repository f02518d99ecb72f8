// The connectivity targets of a node as users see them: one target of the resolved policy with
// the local node's routes to it through one forwarding node becomes a NodeConnectivityTarget
// (route rows, effective status and its reason, whether the user may select it and whether the
// devices behind it may be queried), and a node's targets are ordered and summarised. The node
// list and the runtime's connectivity view both use these pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/connectivity/policy.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::runshared {

// Routes in the caller's order (the resolved snapshot's); they point into a snapshot the caller
// keeps alive for the call.
using ResolvedRoutes = std::vector<const connectivity::ResolvedPolicyRoute*>;
using ResolvedRoutesByID =
    std::unordered_map<std::string, const connectivity::ResolvedPolicyRoute*>;
using NodesBySerial = std::unordered_map<std::string, Node>;
using TargetIDSet = std::unordered_set<std::string>;

using PolicyStatusReason = std::optional<connectivity::ConnectivityStatusReason>;

// The target's effective status from the routes that count for it, with the reason taken from
// the first route that has one, else the target's own.
std::pair<connectivity::EffectiveTargetStatus, PolicyStatusReason> DeriveConnectivityTargetStatus(
    const ResolvedRoutes& routes, bool is_selected, const connectivity::Target& target);

// "permanent" and then "selectable", each when some route has that class.
std::vector<connectivity::ConnectivityClass> ConnectivityClassesForRoutes(
    const ResolvedRoutes& routes);

bool CanSelectConnectivityTarget(const ResolvedRoutes& routes, const connectivity::Target& target);

bool CanQueryConnectivityTargetDevices(const ResolvedRoutes& routes, bool is_selected,
                                       const ResolvedRoutesByID& by_id,
                                       const connectivity::Target& target);

// Why a target is reached through another node; name_of maps a peer's serial to its display
// name and may be empty.
connectivity::ConnectivityStatusReason ExplainConnectivityTargetSuppression(
    const ResolvedRoutes& routes, const ResolvedRoutesByID& by_id,
    const std::function<std::string(const std::string&)>& name_of);

// The reason kept as it is when it has a code and a message, else the status's own reason.
std::optional<ConnectivityStatusReason> NewConnectivityTargetStatusReason(
    std::string_view status, const PolicyStatusReason& reason);

ConnectivityTrafficSelector ExportTrafficSelector(const connectivity::TrafficSelector& selector);
NodeConnectivityRoute ExportNodeConnectivityRoute(const connectivity::PolicyRoute& route);

// The target as the node list shows it under its forwarding node.
NodeConnectivityTarget ExportNodeConnectivityTarget(
    const connectivity::Target& target, const Node& forwarding_node, const ResolvedRoutes& routes,
    const TargetIDSet& selected, const ResolvedRoutesByID& by_id, const NodesBySerial& nodes);

// A copy ordered by the lower-cased names, then the ids.
NodeConnectivityTargets NewNodeConnectivityTargets(const NodeConnectivityTargets& targets);

ConnectivitySummary Summary(const NodeConnectivityTargets& targets);

}  // namespace cv::runshared
