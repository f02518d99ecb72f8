#include "pkg/runtime/component/l4gw/state.h"

#include "base/json.h"
#include "base/json_fields.h"

namespace cv::component::l4gw {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<PortMappingStatus> auto& r) {
  v.Field("status", r.status);
  v.Field("apiPortMappingID", r.api_port_mapping_id);
  v.Optional("publicServiceName", r.public_service_name);
  v.Optional("publicHostname", r.public_hostname);
  v.Optional("publicIP", r.public_ip);
  v.Optional("error", r.error);
}

template <class V>
void Fields(V& v, base::RecordOf<PortMappingState> auto& r) {
  v.Field("config", r.config);
  v.Field("status", r.status);
}

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("tunnelInterfaceAddress", r.tunnel_interface_address);
  v.Field("portMappings", r.port_mappings);
}

}  // namespace

CV_DEFINE_JSON(PortMappingStatus)
CV_DEFINE_JSON(PortMappingState)
CV_DEFINE_JSON(State)

}  // namespace cv::component::l4gw
