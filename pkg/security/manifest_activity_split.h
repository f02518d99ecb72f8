// The policy activity of an imported manifest at another time, without importing it again.
#pragma once

#include <memory>

#include "base/time.h"
#include "pkg/security/manifest.h"

namespace cv::security {

// A copy of manifest sharing its records, policies and dynamic membership graph, whose active
// and inactive policies and next activity change are those an import of the same request at
// `at` gives.
std::shared_ptr<Manifest> SplitPolicyActivityAt(const Manifest& manifest, base::Time at);

}  // namespace cv::security
