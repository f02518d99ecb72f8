// Records of the local API that only the client reads.
#pragma once

#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::apiclient {

// The answer of the user lifecycle routes: the launch preset mode as loaded, "noop",
// "activated" or "deactivated", and the profile that changed, if one did.
struct UserLifecycleResult {
  std::string mode;
  std::string action;
  std::optional<profshared::Profile> profile;
};
void to_json(base::Json& j, const UserLifecycleResult& v);
void from_json(const base::Json& j, UserLifecycleResult& v);

}  // namespace cv::apiclient
