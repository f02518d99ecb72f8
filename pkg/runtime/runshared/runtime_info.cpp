#include "pkg/runtime/runshared/runtime_info.h"

namespace cv::runshared {

void to_json(base::Json& j, const ConnectionInfo& v) {
  j = base::Json::object();
  j["isUp"] = v.is_up;
  j["state"] = v.state;
  j["updatedAt"] = v.updated_at;
}

void to_json(base::Json& j, const UplinkInfo& v) {
  j = base::Json::object();
  j["isUp"] = v.is_up;
  base::SetIfNotEmpty(j, "uplinkState", v.state);
  j["uplinkStateUpdatedAt"] = v.updated_at;
}

void to_json(base::Json& j, const RuntimeInfo& v) {
  j = base::Json::object();
  j["status"] = v.status;
  base::SetIfNotEmpty(j, "tunnelState", v.tunnel_state);
  base::SetIfNotEmpty(j, "error", v.error);
}

void to_json(base::Json& j, const IdentityInfo& v) {
  j = base::Json::object();
  base::SetIfNotEmpty(j, "serial", v.serial);
  base::SetIfNotEmpty(j, "vendorId", v.vendor_id);
  base::SetIfNotEmpty(j, "productId", v.product_id);
  base::SetIfNotEmpty(j, "model", v.model);
}

}  // namespace cv::runshared
