// The answer of the launch lifecycle routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::api {

using UserLifecycleAction = std::string;
inline constexpr std::string_view kUserLifecycleNoop = "noop";
inline constexpr std::string_view kUserLifecycleActivated = "activated";
inline constexpr std::string_view kUserLifecycleDeactivated = "deactivated";

// {"mode", "action", "profile" (left out when no profile changed)}.
struct UserLifecycleResult {
  usersettings::LaunchPresetMode mode;
  UserLifecycleAction action{kUserLifecycleNoop};
  std::optional<profshared::Profile> profile;
};
void to_json(base::Json& j, const UserLifecycleResult& v);

}  // namespace cv::api
