// ProfilesSupportAPI: the delivery of a diagnostics report to support through the caller's
// active profile, called by the diagnostics service. A manager may lack this face; the service
// then answers "support delivery is not supported".
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "pkg/runtime/runshared/support_service.h"

namespace cv::profiles {

class ProfilesSupportAPI {
 public:
  virtual ~ProfilesSupportAPI() = default;
  virtual base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const runshared::SupportRequest& request) = 0;
};

}  // namespace cv::profiles
