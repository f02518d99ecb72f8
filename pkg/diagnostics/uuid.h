// Random identifiers of support submissions.
#pragma once

#include <string>

#include "base/result.h"

namespace cv::diagnostics {

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case text form; an
// error when the random source fails.
base::Result<std::string> NewUUIDv4();

}  // namespace cv::diagnostics
