#include "pkg/runtime/runshared/node_connectivity_view.h"

#include <stdexcept>

namespace cv::runshared {
namespace {

std::vector<std::string> IdList(const base::Json& j, const char* key) {
  if (!j.is_object()) throw std::runtime_error("type must be object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

}  // namespace

void to_json(base::Json& j, const ConnectivityRoute& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["allowedIp"] = v.allowed_ip;
  j["trafficSelector"] = v.traffic_selector;
  j["policyEffect"] = v.policy_effect;
  j["connectivityClass"] = v.connectivity_class;
  j["availability"] = v.availability;
  j["activation"] = v.activation;
  j["policyIds"] = v.policy_ids;
  base::SetIfNotEmpty(j, "blockedBy", v.blocked_by);
}

void to_json(base::Json& j, const ConnectivityTarget& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["isSelected"] = v.is_selected;
  j["canSelect"] = v.can_select;
  j["canQueryDevices"] = v.can_query_devices;
  j["connectivityClasses"] = v.connectivity_classes;
  j["dst"] = v.dst;
  base::SetIfNotEmpty(j, "eligibleSources", v.eligible_sources);
  j["routes"] = v.routes;
  j["availability"] = v.availability;
  j["activation"] = v.activation;
  j["effectiveStatus"] = v.effective_status;
  base::SetIfNotEmpty(j, "statusReason", v.status_reason);
}

void to_json(base::Json& j, const ConnectivityTargetGroup& v) {
  j = base::Json::object();
  j["node"] = v.node;
  j["targets"] = v.targets;
  j["availability"] = v.availability;
  j["activation"] = v.activation;
}

void to_json(base::Json& j, const ConnectivityTargetSelection& v) {
  j = base::Json::object();
  j["selectedTargetIds"] = v.selected_target_ids;
}

void to_json(base::Json& j, const ConnectivitySnapshot& v) {
  j = base::Json::object();
  j["targetGroups"] = v.target_groups;
  j["selection"] = v.selection;
}

void to_json(base::Json& j, const ConnectivityTargetUpdate& v) {
  j = base::Json::object();
  j["selection"] = v.selection;
}

void to_json(base::Json& j, const NodeConnectivityTargetUpdate& v) {
  j = base::Json::object();
  j["selectedTargetIds"] = v.selected_target_ids;
}

void from_json(const base::Json& j, ConnectivityTargetSelection& v) {
  v.selected_target_ids = IdList(j, "selectedTargetIds");
}

void from_json(const base::Json& j, ConnectivityTargetUpdate& v) {
  if (!j.is_object()) throw std::runtime_error("type must be object");
  auto it = j.find("selection");
  v.selection = it == j.end() || it->is_null() ? ConnectivityTargetSelection{}
                                               : it->get<ConnectivityTargetSelection>();
}

void from_json(const base::Json& j, NodeConnectivityTargetUpdate& v) {
  v.selected_target_ids = IdList(j, "selectedTargetIds");
}

}  // namespace cv::runshared
