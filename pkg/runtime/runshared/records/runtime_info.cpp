#include "pkg/runtime/runshared/records/runtime_info.h"

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<ConnectionInfo> auto& r) {
  v.Field("isUp", r.is_up);
  v.Field("state", r.state);
  v.Field("updatedAt", r.updated_at);
}

template <class V>
void Fields(V& v, base::RecordOf<UplinkInfo> auto& r) {
  v.Field("isUp", r.is_up);
  v.OmitEmpty("uplinkState", r.state);
  v.Field("uplinkStateUpdatedAt", r.updated_at);
}

template <class V>
void Fields(V& v, base::RecordOf<RuntimeInfo> auto& r) {
  v.Field("status", r.status);
  v.OmitEmpty("tunnelState", r.tunnel_state);
  v.OmitEmpty("error", r.error);
}

template <class V>
void Fields(V& v, base::RecordOf<IdentityInfo> auto& r) {
  v.OmitEmpty("serial", r.serial);
  v.OmitEmpty("vendorId", r.vendor_id);
  v.OmitEmpty("productId", r.product_id);
  v.OmitEmpty("model", r.model);
}

}  // namespace

CV_DEFINE_JSON(ConnectionInfo)
CV_DEFINE_JSON(UplinkInfo)
CV_DEFINE_JSON(RuntimeInfo)
CV_DEFINE_JSON(IdentityInfo)

}  // namespace cv::runshared
