#include "pkg/runtime/runshared/node.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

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

void to_json(base::Json& j, const LinkTransition& v) {
  j = base::Json::object();
  j["operation"] = v.operation;
  j["startedAt"] = v.started_at;
  j["reason"] = v.reason;
}

void to_json(base::Json& j, const ConnectivityStatusReason& v) {
  j = base::Json::object();
  j["code"] = v.code;
  j["message"] = v.message;
}

void to_json(base::Json& j, const ConnectivitySubject& v) {
  j = base::Json::object();
  j["type"] = v.type;
  j["id"] = v.id;
  base::SetIfNotEmpty(j, "name", v.name);
  base::SetIfNotEmpty(j, "networkType", v.network_type);
}

void to_json(base::Json& j, const ConnectivityTrafficSelector& v) {
  j = base::Json::object();
  base::SetIfNotEmpty(j, "serviceIds", v.service_ids);
  base::SetIfNotEmpty(j, "protocol", v.protocol);
  base::SetIfNotEmpty(j, "sourcePorts", v.source_ports);
  base::SetIfNotEmpty(j, "destinationPorts", v.destination_ports);
}

void to_json(base::Json& j, const NodeConnectivityRoute& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["allowedIp"] = v.allowed_ip;
  j["trafficSelector"] = v.traffic_selector;
  j["policyEffect"] = v.policy_effect;
  j["connectivityClass"] = v.connectivity_class;
  j["effectiveStatus"] = v.effective_status;
  j["policyIds"] = v.policy_ids;
  base::SetIfNotEmpty(j, "blockedBy", v.blocked_by);
}

void to_json(base::Json& j, const NodeConnectivityTarget& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["isSelected"] = v.is_selected;
  j["canSelect"] = v.can_select;
  j["canQueryDevices"] = v.can_query_devices;
  j["connectivityClasses"] = v.connectivity_classes;
  j["effectiveStatus"] = v.effective_status;
  base::SetIfNotEmpty(j, "statusReason", v.status_reason);
  j["destination"] = v.destination;
  j["eligibleSources"] = v.eligible_sources;
  j["routes"] = v.routes;
}

void to_json(base::Json& j, const NodeConnectivityTargetRef& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["isSelected"] = v.is_selected;
  j["canSelect"] = v.can_select;
  j["canQueryDevices"] = v.can_query_devices;
  j["connectivityClasses"] = v.connectivity_classes;
  j["effectiveStatus"] = v.effective_status;
  base::SetIfNotEmpty(j, "statusReason", v.status_reason);
}

void to_json(base::Json& j, const ConnectivitySummary& v) {
  j = base::Json::object();
  j["isSelected"] = v.is_selected;
  j["canSelect"] = v.can_select;
  j["selectedCount"] = v.selected_count;
  j["targetCount"] = v.target_count;
  j["selectableTargetCount"] = v.selectable_target_count;
  j["effectiveStatus"] = v.effective_status;
}

void to_json(base::Json& j, const NodeConnectivity& v) {
  j = base::Json::object();
  j["summary"] = v.summary;
  base::SetIfNotEmpty(j, "targetRefs", v.target_refs);
  base::SetIfNotEmpty(j, "targets", v.targets);
}

void to_json(base::Json& j, const NodeRef& v) {
  j = base::Json::object();
  j["serial"] = v.serial;
  base::SetIfNotEmpty(j, "name", v.name);
  base::SetIfNotEmpty(j, "fqdn", v.fqdn);
}

void to_json(base::Json& j, const Page& v) {
  j = base::Json::object();
  j["offset"] = v.offset;
  j["limit"] = v.limit;
  j["total"] = v.total;
  base::SetIfNotEmpty(j, "nextOffset", v.next_offset);
  j["hasMore"] = v.has_more;
}

namespace {

// Whole milliseconds as an integer (12, not 12.0), like the rest of the agent's numbers.
base::Json LatencyJson(double ms) {
  if (std::trunc(ms) == ms && std::fabs(ms) < 9e15) {
    return static_cast<std::int64_t>(ms);
  }
  return ms;
}

// The list form of a node's connectivity: the summary and a reference per target.
base::Json ListConnectivityJson(const NodeConnectivity& c) {
  base::Json j = base::Json::object();
  j["summary"] = c.summary;
  if (c.targets.empty()) return j;
  base::Json& refs = j["targetRefs"] = base::Json::array();
  for (const NodeConnectivityTarget& t : c.targets) {
    refs.push_back(NodeConnectivityTargetRef{t.id, t.name, t.is_selected, t.can_select,
                                             t.can_query_devices, t.connectivity_classes,
                                             t.effective_status, t.status_reason});
  }
  return j;
}

enum class Form { kFull, kTag, kListTag };

// The JSON object of a node; for an entity tag without the four volatile fields, and for the
// tag of a list form with target references in place of the targets.
base::Json NodeJson(const Node& v, Form form) {
  const bool with_volatile = form == Form::kFull;
  base::Json j = base::Json::object();
  j["serial"] = v.serial;
  j["name"] = v.name;
  j["fqdn"] = v.fqdn;
  j["address"] = v.address;
  j["isSelf"] = v.is_self;
  j["isFavorite"] = v.is_favorite;
  base::SetIfNotEmpty(j, "inboundOnly", v.inbound_only);
  j["nodeStatus"] = v.node_status;
  j["linkStatus"] = v.link_status;
  base::SetIfNotEmpty(j, "linkTransition", v.link_transition);
  j["effectiveLinkStatus"] = v.effective_link_status;
  base::SetIfNotEmpty(j, "linkType", v.link_type);
  if (with_volatile) {
    base::SetIfNotEmpty(j, "endpoint", v.endpoint);
    base::SetIfNotEmpty(j, "linkToggleDate", v.link_toggle_date);
    if (v.latency != 0) j["latency"] = LatencyJson(v.latency);
    if (v.throughput) j["throughput"] = *v.throughput;
  }
  if (v.connectivity) {
    j["connectivity"] = form == Form::kListTag ? ListConnectivityJson(*v.connectivity)
                                               : base::Json(*v.connectivity);
  }
  return j;
}

std::string Tag(const base::Json& list) {
  const std::string bytes = list.dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "W/\"";
  for (unsigned int i = 0; i < size; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0xf]);
  }
  tag.push_back('"');
  return tag;
}

}  // namespace

void to_json(base::Json& j, const Node& v) { j = NodeJson(v, Form::kFull); }

std::string ETag(const Nodes& nodes) {
  base::Json list = base::Json::array();
  for (const Node& node : nodes) list.push_back(NodeJson(node, Form::kTag));
  return Tag(list);
}

std::string ListViewETag(const std::vector<const Node*>& nodes) {
  base::Json list = base::Json::array();
  for (const Node* node : nodes) list.push_back(NodeJson(*node, Form::kListTag));
  return Tag(list);
}

}  // namespace cv::runshared
