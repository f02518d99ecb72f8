#include "pkg/api/apiclient/records.h"

#include "base/json_fields.h"

namespace cv::apiclient {

template <class V>
void Fields(V& v, base::RecordOf<UserLifecycleResult> auto& r) {
  v.Field("mode", r.mode);
  v.Field("action", r.action);
  v.Optional("profile", r.profile);
}
CV_DEFINE_JSON(UserLifecycleResult)

}  // namespace cv::apiclient
