#include "pkg/runtime/runshared/records/node.h"

#include <openssl/evp.h>

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "base/strings.h"

namespace cv::runshared {

bool Node::EqualNotificationContent(const Node& other) const {
  // Compare as if latency and throughput were blank, without copying either record.
  const auto blank = [](const Node& n) {
    return std::tie(n.serial, n.name, n.fqdn, n.address, n.is_self, n.is_favorite, n.inbound_only,
                    n.node_status, n.link_status, n.link_transition, n.effective_link_status,
                    n.link_type, n.endpoint, n.link_toggle_date, n.connectivity);
  };
  return blank(*this) == blank(other);
}

Node Node::ListView() const {
  Node view;
  // Copy everything but the targets, which become references.
  view.serial = serial;
  view.name = name;
  view.fqdn = fqdn;
  view.address = address;
  view.is_self = is_self;
  view.is_favorite = is_favorite;
  view.inbound_only = inbound_only;
  view.node_status = node_status;
  view.link_status = link_status;
  view.link_transition = link_transition;
  view.effective_link_status = effective_link_status;
  view.link_type = link_type;
  view.endpoint = endpoint;
  view.link_toggle_date = link_toggle_date;
  view.latency = latency;
  view.throughput = throughput;
  if (connectivity) {
    NodeConnectivity& c = view.connectivity.emplace();
    c.summary = connectivity->summary;
    c.target_refs.reserve(connectivity->targets.size());
    for (const NodeConnectivityTarget& t : connectivity->targets) {
      c.target_refs.push_back({t.id, t.name, t.is_selected, t.can_select, t.can_query_devices,
                               t.connectivity_classes, t.effective_status, t.status_reason});
    }
  }
  return view;
}

namespace {

template <class V>
void Fields(V& v, base::RecordOf<LinkTransition> auto& r) {
  v.Field("operation", r.operation);
  v.Field("startedAt", r.started_at);
  v.Field("reason", r.reason);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityStatusReason> auto& r) {
  v.Field("code", r.code);
  v.Field("message", r.message);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivitySubject> auto& r) {
  v.Field("type", r.type);
  v.Field("id", r.id);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("networkType", r.network_type);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityTrafficSelector> auto& r) {
  v.OmitEmpty("serviceIds", r.service_ids);
  v.OmitEmpty("protocol", r.protocol);
  v.OmitEmpty("sourcePorts", r.source_ports);
  v.OmitEmpty("destinationPorts", r.destination_ports);
}

template <class V>
void Fields(V& v, base::RecordOf<NodeConnectivityRoute> auto& r) {
  v.Field("id", r.id);
  v.Field("allowedIp", r.allowed_ip);
  v.Field("trafficSelector", r.traffic_selector);
  v.Field("policyEffect", r.policy_effect);
  v.Field("connectivityClass", r.connectivity_class);
  v.Field("effectiveStatus", r.effective_status);
  v.Field("policyIds", r.policy_ids);
  v.OmitEmpty("blockedBy", r.blocked_by);
}

// The fields of a target reference, which its target lists first: T is NodeConnectivityTarget or
// NodeConnectivityTargetRef.
template <class V, class T>
void TargetRefFields(V& v, T& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("isSelected", r.is_selected);
  v.Field("canSelect", r.can_select);
  v.Field("canQueryDevices", r.can_query_devices);
  v.Field("connectivityClasses", r.connectivity_classes);
  v.Field("effectiveStatus", r.effective_status);
  v.Optional("statusReason", r.status_reason);
}

template <class V>
void Fields(V& v, base::RecordOf<NodeConnectivityTarget> auto& r) {
  TargetRefFields(v, r);
  v.Field("destination", r.destination);
  v.Field("eligibleSources", r.eligible_sources);
  v.Field("routes", r.routes);
}

template <class V>
void Fields(V& v, base::RecordOf<NodeConnectivityTargetRef> auto& r) {
  TargetRefFields(v, r);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivitySummary> auto& r) {
  v.Field("isSelected", r.is_selected);
  v.Field("canSelect", r.can_select);
  v.Field("selectedCount", r.selected_count);
  v.Field("targetCount", r.target_count);
  v.Field("selectableTargetCount", r.selectable_target_count);
  v.Field("effectiveStatus", r.effective_status);
}

template <class V>
void Fields(V& v, base::RecordOf<NodeConnectivity> auto& r) {
  v.Field("summary", r.summary);
  v.OmitEmpty("targetRefs", r.target_refs);
  v.OmitEmpty("targets", r.targets);
}

template <class V>
void Fields(V& v, base::RecordOf<NodeRef> auto& r) {
  v.Field("serial", r.serial);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("fqdn", r.fqdn);
}

template <class V>
void Fields(V& v, base::RecordOf<Page> auto& r) {
  v.Field("offset", r.offset);
  v.Field("limit", r.limit);
  v.Field("total", r.total);
  v.Optional("nextOffset", r.next_offset);
  v.Field("hasMore", r.has_more);
}

// A target written as its reference, without copying it.
struct TargetAsRef {
  const NodeConnectivityTarget* target;
};

template <class V>
void Fields(V& v, base::RecordOf<TargetAsRef> auto& r) {
  TargetRefFields(v, *r.target);
}

// A node's connectivity as its list view has it: the summary and a reference per target.
struct ListConnectivity {
  const NodeConnectivity* connectivity;
};

template <class V>
void Fields(V& v, base::RecordOf<ListConnectivity> auto& r) {
  v.Field("summary", r.connectivity->summary);
  std::vector<TargetAsRef> refs;
  refs.reserve(r.connectivity->targets.size());
  for (const NodeConnectivityTarget& t : r.connectivity->targets) refs.push_back({&t});
  v.OmitEmpty("targetRefs", refs);
}

// What of a node is written: all of it; for an entity tag all but the four fields that change
// with traffic; for the tag of a list view that, with target references in place of the targets.
enum class Form { kFull, kTag, kListTag };

template <class V, class N>
void NodeFields(V& v, N& r, Form form) {
  v.Field("serial", r.serial);
  v.Field("name", r.name);
  v.Field("fqdn", r.fqdn);
  v.Field("address", r.address);
  v.Field("isSelf", r.is_self);
  v.Field("isFavorite", r.is_favorite);
  v.OmitEmpty("inboundOnly", r.inbound_only);
  v.Field("nodeStatus", r.node_status);
  v.Field("linkStatus", r.link_status);
  v.Optional("linkTransition", r.link_transition);
  v.Field("effectiveLinkStatus", r.effective_link_status);
  v.OmitEmpty("linkType", r.link_type);
  if (form == Form::kFull) {
    v.OmitEmpty("endpoint", r.endpoint);
    v.Optional("linkToggleDate", r.link_toggle_date);
    v.OmitEmpty("latency", r.latency);  // whole milliseconds come out as integers
    v.Optional("throughput", r.throughput);
  }
  if constexpr (std::is_same_v<V, base::JsonWriter>) {
    if (form == Form::kListTag && r.connectivity) {
      v.Field("connectivity", ListConnectivity{&*r.connectivity});
      return;
    }
  }
  v.Optional("connectivity", r.connectivity);
}

template <class V>
void Fields(V& v, base::RecordOf<Node> auto& r) {
  NodeFields(v, r, Form::kFull);
}

CV_DEFINE_TO_JSON(TargetAsRef)
CV_DEFINE_TO_JSON(ListConnectivity)

const Node& NodeOf(const Node& node) { return node; }
const Node& NodeOf(const Node* node) { return *node; }

// W/"<sha1 hex>" over the compact JSON array of the nodes (or pointers to them) in the form.
template <class List>
std::string Tag(const List& nodes, Form form) {
  base::Json list = base::Json::array();
  for (const auto& node : nodes) {
    base::JsonWriter writer(list.emplace_back());
    NodeFields(writer, NodeOf(node), form);
  }
  const std::string bytes = list.dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  return "W/\"" + base::HexLower(std::span(digest, size)) + "\"";
}

}  // namespace

CV_DEFINE_JSON(LinkTransition)
CV_DEFINE_JSON(ConnectivityStatusReason)
CV_DEFINE_JSON(ConnectivitySubject)
CV_DEFINE_JSON(ConnectivityTrafficSelector)
CV_DEFINE_JSON(NodeConnectivityRoute)
CV_DEFINE_JSON(NodeConnectivityTarget)
CV_DEFINE_JSON(NodeConnectivityTargetRef)
CV_DEFINE_JSON(ConnectivitySummary)
CV_DEFINE_JSON(NodeConnectivity)
CV_DEFINE_JSON(NodeRef)
CV_DEFINE_JSON(Page)
CV_DEFINE_JSON(Node)

std::string ETag(const Nodes& nodes) { return Tag(nodes, Form::kTag); }

std::string ListViewETag(const std::vector<const Node*>& nodes) {
  return Tag(nodes, Form::kListTag);
}
}  // namespace cv::runshared
