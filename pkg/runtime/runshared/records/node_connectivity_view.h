// The records of a profile's connectivity view, which the node runtime fills with the functions
// of node_connectivity.h, and the selection bodies that the local API exchanges with the
// connectivity commands. Plain values.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::runshared {

// {"id", "allowedIp", "trafficSelector", "policyEffect" (always ""), "connectivityClass",
// "availability", "activation", "policyIds", "blockedBy" (omitted when empty)}; the activation
// is "active" when the route is active and available, else "inactive".
struct ConnectivityRoute {
  std::string id;
  std::string allowed_ip;
  ConnectivityTrafficSelector traffic_selector;
  std::string policy_effect;
  std::string connectivity_class;
  std::string availability;
  std::string activation;
  std::vector<std::string> policy_ids;
  std::vector<std::string> blocked_by;

  friend bool operator==(const ConnectivityRoute&, const ConnectivityRoute&) = default;
};

// As NodeConnectivityTarget, with the availability and activation summarised over its routes;
// the reason never names a forwarding node's state.
struct ConnectivityTarget {
  std::string id;
  std::string label;
  bool is_selected = false;
  bool can_select = false;
  bool can_query_devices = false;
  std::vector<std::string> connectivity_classes;
  ConnectivitySubject dst;
  std::vector<ConnectivitySubject> eligible_sources;  // omitted when empty
  std::vector<ConnectivityRoute> routes;
  std::string availability;
  std::string activation;
  std::string effective_status;
  std::optional<ConnectivityStatusReason> status_reason;  // omitted when absent

  friend bool operator==(const ConnectivityTarget&, const ConnectivityTarget&) = default;
};

// The targets of the routes towards one destination node.
struct ConnectivityTargetGroup {
  NodeRef node;
  std::vector<ConnectivityTarget> targets;
  std::string availability;
  std::string activation;

  friend bool operator==(const ConnectivityTargetGroup&, const ConnectivityTargetGroup&) = default;
};

// {"selectedTargetIds"}.
struct ConnectivityTargetSelection {
  std::vector<std::string> selected_target_ids;

  friend bool operator==(const ConnectivityTargetSelection&,
                         const ConnectivityTargetSelection&) = default;
};

// {"targetGroups", "selection"}.
struct ConnectivitySnapshot {
  std::vector<ConnectivityTargetGroup> target_groups;
  ConnectivityTargetSelection selection;

  friend bool operator==(const ConnectivitySnapshot&, const ConnectivitySnapshot&) = default;
};

// {"selection"}: replaces a profile's selected targets.
struct ConnectivityTargetUpdate {
  ConnectivityTargetSelection selection;
};

// {"selectedTargetIds"}: replaces the targets selected towards one node.
struct NodeConnectivityTargetUpdate {
  std::vector<std::string> selected_target_ids;
};

void to_json(base::Json& j, const ConnectivityRoute& v);
void from_json(const base::Json& j, ConnectivityRoute& v);
void to_json(base::Json& j, const ConnectivityTarget& v);
void from_json(const base::Json& j, ConnectivityTarget& v);
void to_json(base::Json& j, const ConnectivityTargetGroup& v);
void from_json(const base::Json& j, ConnectivityTargetGroup& v);
void to_json(base::Json& j, const ConnectivityTargetSelection& v);
void to_json(base::Json& j, const ConnectivitySnapshot& v);
void from_json(const base::Json& j, ConnectivitySnapshot& v);
void to_json(base::Json& j, const ConnectivityTargetUpdate& v);
void to_json(base::Json& j, const NodeConnectivityTargetUpdate& v);
// A missing or null list reads as empty.
void from_json(const base::Json& j, ConnectivityTargetSelection& v);
void from_json(const base::Json& j, ConnectivityTargetUpdate& v);
void from_json(const base::Json& j, NodeConnectivityTargetUpdate& v);

}  // namespace cv::runshared
