#include "pkg/runtime/runshared/records/node_connectivity_view.h"

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityRoute> auto& r) {
  v.Field("id", r.id);
  v.Field("allowedIp", r.allowed_ip);
  v.Field("trafficSelector", r.traffic_selector);
  v.Field("policyEffect", r.policy_effect);
  v.Field("connectivityClass", r.connectivity_class);
  v.Field("availability", r.availability);
  v.Field("activation", r.activation);
  v.Field("policyIds", r.policy_ids);
  v.OmitEmpty("blockedBy", r.blocked_by);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityTarget> auto& r) {
  v.Field("id", r.id);
  v.Field("label", r.label);
  v.Field("isSelected", r.is_selected);
  v.Field("canSelect", r.can_select);
  v.Field("canQueryDevices", r.can_query_devices);
  v.Field("connectivityClasses", r.connectivity_classes);
  v.Field("dst", r.dst);
  v.OmitEmpty("eligibleSources", r.eligible_sources);
  v.Field("routes", r.routes);
  v.Field("availability", r.availability);
  v.Field("activation", r.activation);
  v.Field("effectiveStatus", r.effective_status);
  v.Optional("statusReason", r.status_reason);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityTargetGroup> auto& r) {
  v.Field("node", r.node);
  v.Field("targets", r.targets);
  v.Field("availability", r.availability);
  v.Field("activation", r.activation);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityTargetSelection> auto& r) {
  v.Field("selectedTargetIds", r.selected_target_ids);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivitySnapshot> auto& r) {
  v.Field("targetGroups", r.target_groups);
  v.Field("selection", r.selection);
}

template <class V>
void Fields(V& v, base::RecordOf<ConnectivityTargetUpdate> auto& r) {
  v.Field("selection", r.selection);
}

template <class V>
void Fields(V& v, base::RecordOf<NodeConnectivityTargetUpdate> auto& r) {
  v.Field("selectedTargetIds", r.selected_target_ids);
}

}  // namespace

CV_DEFINE_JSON(ConnectivityRoute)
CV_DEFINE_JSON(ConnectivityTarget)
CV_DEFINE_JSON(ConnectivityTargetGroup)
CV_DEFINE_JSON(ConnectivitySnapshot)
CV_DEFINE_JSON(ConnectivityTargetSelection)
CV_DEFINE_JSON(ConnectivityTargetUpdate)
CV_DEFINE_JSON(NodeConnectivityTargetUpdate)

}  // namespace cv::runshared
