#include "pkg/runtime/component/security/state.h"

#include "base/json_fields.h"

namespace cv::component::security {

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("settings", r.settings);
  v.Optional("manifest", r.manifest);
}
CV_DEFINE_JSON(State)

}  // namespace cv::component::security
