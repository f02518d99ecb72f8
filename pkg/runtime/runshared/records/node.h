// Node: one node of the node list as users see it (the local API, the command-line client, the
// desktop app and the runtime's node events carry it), with the records of the connectivity
// targets reached through it, and the value operations on one node and on a list: copy,
// comparison for notifications, the list form, sorting, paging, the entity tag and the log text.
// Plain values: a copy shares nothing with its source, and every function here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/status.h"

namespace cv::runshared {

using NodeStatus = std::string;  // "online", "offline", "unknown"
inline constexpr std::string_view kNodeStatusOnline = "online";
inline constexpr std::string_view kNodeStatusOffline = "offline";
inline constexpr std::string_view kNodeStatusUnknown = "unknown";

using LinkStatus = std::string;  // "up", "down", "broken"
inline constexpr std::string_view kLinkStatusUp = "up";
inline constexpr std::string_view kLinkStatusDown = "down";
inline constexpr std::string_view kLinkStatusBroken = "broken";

// The link statuses plus the machine's transition words and, in the node list, "noSelection"
// and "standby".
using EffectiveLinkStatus = std::string;
inline constexpr std::string_view kEffectiveLinkStatusOffline = "offline";
inline constexpr std::string_view kEffectiveLinkStatusTimedOut = "timedOut";
inline constexpr std::string_view kEffectiveLinkStatusActivating = "activating";
inline constexpr std::string_view kEffectiveLinkStatusRestricted = "restricted";
inline constexpr std::string_view kEffectiveLinkStatusDeactivating = "deactivating";
inline constexpr std::string_view kEffectiveLinkStatusNoSelection = "noSelection";
inline constexpr std::string_view kEffectiveLinkStatusStandby = "standby";

using LinkTransitionOperation = std::string;  // "activating", "deactivating"
using LinkTransitionReason = std::string;
inline constexpr std::string_view kLinkTransitionReasonProfileActivating = "profileActivating";
inline constexpr std::string_view kLinkTransitionReasonProfileDeactivating = "profileDeactivating";
inline constexpr std::string_view kLinkTransitionReasonNodeSelected = "nodeSelected";
inline constexpr std::string_view kLinkTransitionReasonNodeDeselected = "nodeDeselected";
inline constexpr std::string_view kLinkTransitionReasonNodeOnline = "nodeOnline";

// {"operation", "startedAt", "reason"}: the activation or deactivation in progress.
struct LinkTransition {
  LinkTransitionOperation operation;
  base::Time started_at;
  LinkTransitionReason reason;

  friend bool operator==(const LinkTransition&, const LinkTransition&) = default;
};

// {"code", "message"}.
struct ConnectivityStatusReason {
  std::string code;
  std::string message;

  friend bool operator==(const ConnectivityStatusReason&,
                         const ConnectivityStatusReason&) = default;
};

// {"type", "id", "name" (omitted when empty), "networkType" (omitted when empty)}.
struct ConnectivitySubject {
  std::string type;
  std::string id;
  std::string name;
  std::string network_type;

  friend bool operator==(const ConnectivitySubject&, const ConnectivitySubject&) = default;
};

// Every key omitted when empty: "serviceIds", "protocol", "sourcePorts", "destinationPorts";
// ports as "%d" or "%d-%d".
struct ConnectivityTrafficSelector {
  std::vector<std::string> service_ids;
  std::string protocol;
  std::vector<std::string> source_ports;
  std::vector<std::string> destination_ports;

  friend bool operator==(const ConnectivityTrafficSelector&,
                         const ConnectivityTrafficSelector&) = default;
};

// {"id", "allowedIp", "trafficSelector", "policyEffect" (always ""), "connectivityClass",
// "effectiveStatus", "policyIds", "blockedBy" (omitted when empty)}.
struct NodeConnectivityRoute {
  std::string id;
  std::string allowed_ip;
  ConnectivityTrafficSelector traffic_selector;
  std::string policy_effect;
  std::string connectivity_class;
  std::string effective_status;
  std::vector<std::string> policy_ids;
  std::vector<std::string> blocked_by;

  friend bool operator==(const NodeConnectivityRoute&, const NodeConnectivityRoute&) = default;
};

struct NodeConnectivityTarget {
  std::string id;
  std::string name;  // the target's label
  bool is_selected = false;
  bool can_select = false;
  bool can_query_devices = false;
  std::vector<std::string> connectivity_classes;
  std::string effective_status;
  std::optional<ConnectivityStatusReason> status_reason;  // "statusReason", omitted when absent
  ConnectivitySubject destination;
  std::vector<ConnectivitySubject> eligible_sources;
  std::vector<NodeConnectivityRoute> routes;  // by route id, byte-wise

  friend bool operator==(const NodeConnectivityTarget&, const NodeConnectivityTarget&) = default;
};

using NodeConnectivityTargets = std::vector<NodeConnectivityTarget>;

// What the list form keeps of a target.
struct NodeConnectivityTargetRef {
  std::string id;
  std::string name;
  bool is_selected = false;
  bool can_select = false;
  bool can_query_devices = false;
  std::vector<std::string> connectivity_classes;
  std::string effective_status;
  std::optional<ConnectivityStatusReason> status_reason;

  friend bool operator==(const NodeConnectivityTargetRef&,
                         const NodeConnectivityTargetRef&) = default;
};

// {"isSelected", "canSelect", "selectedCount", "targetCount", "selectableTargetCount",
// "effectiveStatus"}.
struct ConnectivitySummary {
  bool is_selected = false;
  bool can_select = false;
  std::int64_t selected_count = 0;
  std::int64_t target_count = 0;
  std::int64_t selectable_target_count = 0;
  std::string effective_status;

  friend bool operator==(const ConnectivitySummary&, const ConnectivitySummary&) = default;
};

// The full form carries targets, the list form target references; both keys are omitted when
// empty.
struct NodeConnectivity {
  ConnectivitySummary summary;
  std::vector<NodeConnectivityTargetRef> target_refs;
  NodeConnectivityTargets targets;

  friend bool operator==(const NodeConnectivity&, const NodeConnectivity&) = default;
};

// {"serial", "name" (omitted when empty), "fqdn" (omitted when empty)}.
struct NodeRef {
  std::string serial;
  std::string name;
  std::string fqdn;

  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// One window of a node list: {"offset", "limit", "total", "nextOffset" (omitted when absent),
// "hasMore"}.
struct Page {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> next_offset;
  bool has_more = false;

  friend bool operator==(const Page&, const Page&) = default;
};

struct Node {
  std::string serial;
  std::string name;
  std::string fqdn;
  std::string address;
  bool is_self = false;
  bool is_favorite = false;
  bool inbound_only = false;  // omitted when false
  NodeStatus node_status;
  LinkStatus link_status;
  std::optional<LinkTransition> link_transition;
  EffectiveLinkStatus effective_link_status;
  msg::LinkType link_type;  // omitted when empty
  std::string endpoint;     // omitted when empty
  std::optional<base::Time> link_toggle_date;
  double latency = 0;  // milliseconds; omitted when 0
  std::optional<msg::Throughput> throughput;
  std::optional<NodeConnectivity> connectivity;

  // A deep copy (the record holds only values).
  Node Clone() const { return *this; }
  // Equal once latency and throughput are ignored: telemetry alone is not announced again.
  bool EqualNotificationContent(const Node& other) const;
  // The list form: target references in place of the targets, the summary kept.
  Node ListView() const;

  friend bool operator==(const Node&, const Node&) = default;
};

using Nodes = std::vector<Node>;

Nodes Clone(const Nodes& nodes);
Nodes ListView(const Nodes& nodes);
// Self first, then the lower-cased names, the names byte-wise, the serials byte-wise.
void Sort(Nodes& nodes);
// The window [offset, offset+limit) clamped to the list (limit <= 0: to its end), with the
// requested offset and limit echoed in the page. An empty window is no list (JSON null).
std::pair<msg::NullableList<Node>, Page> Paginate(const Nodes& nodes, std::int64_t offset,
                                                  std::int64_t limit);
// Where Paginate's window of a list of total records starts and ends, and its page.
struct PageWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  Page page;
};
PageWindow PaginateBounds(std::int64_t total, std::int64_t offset, std::int64_t limit);
// W/"<sha1 hex>" over the compact JSON of the list without endpoints, toggle dates, latencies
// and throughputs.
std::string ETag(const Nodes& nodes);
// ETag(ListView(nodes)) of the pointed-to nodes, in order, without making the list forms.
std::string ListViewETag(const std::vector<const Node*>& nodes);
// "count=%d nodes=[...]" with the first three nodes, and " +%d more".
std::string LogString(const Nodes& nodes);

void to_json(base::Json& j, const LinkTransition& v);
void from_json(const base::Json& j, LinkTransition& v);
void to_json(base::Json& j, const ConnectivityStatusReason& v);
void from_json(const base::Json& j, ConnectivityStatusReason& v);
void to_json(base::Json& j, const ConnectivitySubject& v);
void from_json(const base::Json& j, ConnectivitySubject& v);
void to_json(base::Json& j, const ConnectivityTrafficSelector& v);
void from_json(const base::Json& j, ConnectivityTrafficSelector& v);
void to_json(base::Json& j, const NodeConnectivityRoute& v);
void from_json(const base::Json& j, NodeConnectivityRoute& v);
void to_json(base::Json& j, const NodeConnectivityTarget& v);
void from_json(const base::Json& j, NodeConnectivityTarget& v);
void to_json(base::Json& j, const NodeConnectivityTargetRef& v);
void from_json(const base::Json& j, NodeConnectivityTargetRef& v);
void to_json(base::Json& j, const ConnectivitySummary& v);
void from_json(const base::Json& j, ConnectivitySummary& v);
void to_json(base::Json& j, const NodeConnectivity& v);
void from_json(const base::Json& j, NodeConnectivity& v);
void to_json(base::Json& j, const NodeRef& v);
void from_json(const base::Json& j, NodeRef& v);
void to_json(base::Json& j, const Page& v);
void from_json(const base::Json& j, Page& v);
void to_json(base::Json& j, const Node& v);
void from_json(const base::Json& j, Node& v);

}  // namespace cv::runshared
