// Profile ids: 16 random bytes as 22 unpadded base64url characters. An id names a folder under
// the user's profiles folder, so one read from a user's file is checked before it becomes a
// path.
#pragma once

#include <string_view>

#include "base/error.h"

namespace cv::profshared {

// Success for 22 base64url characters that decode to 16 bytes and encode back the same; else
// "invalid profile id %q".
base::Error ValidateProfileID(std::string_view id);

}  // namespace cv::profshared
