// The mark of a registration forgotten on this node: "forgotten-registration.json"
// {"organizationId"} in the runtime's state folder. The controller still knows the node and
// welcomes it on the next registration check; while the mark names that organisation, its
// welcome is not taken up. A "Wait" or another organisation's welcome removes the mark.
#pragma once

#include <string>

#include "base/error.h"
#include "pkg/filestore/paths.h"

namespace cv::runtime {

inline constexpr char kForgottenRegistrationFile[] = "forgotten-registration.json";

base::Error WriteForgottenRegistration(const filestore::RuntimePaths& paths,
                                       const std::string& organization_id);
// The organisation the mark names; empty without a mark (a damaged one counts as none).
std::string ForgottenOrganization(const filestore::RuntimePaths& paths);
// Removes the mark; a missing one is no error.
base::Error ClearForgottenRegistration(const filestore::RuntimePaths& paths);

}  // namespace cv::runtime
