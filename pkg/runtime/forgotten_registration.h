// The mark of a registration forgotten on this node: "forgotten-registration.json"
// {"organizationId"} in the runtime's state folder. The controller still knows the node and
// welcomes it on the next registration check; while the mark names that organisation, its
// welcome is not taken up. A "Wait" or another organisation's welcome removes the mark.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "logging/logger.h"
#include "pkg/filestore/paths.h"

namespace cv::runtime {

inline constexpr char kForgottenRegistrationFile[] = "forgotten-registration.json";

base::Error WriteForgottenRegistration(const filestore::RuntimePaths& paths,
                                       const std::string& organization_id);
// The organisation the mark names; empty without a mark (a damaged one counts as none).
std::string ForgottenOrganization(const filestore::RuntimePaths& paths);
// Removes the mark; a missing one is no error.
base::Error ClearForgottenRegistration(const filestore::RuntimePaths& paths);

// The mark as the runtime's loop holds it: the organisation it names, kept with its file.
class ForgottenRegistrationMark {
 public:
  // paths outlives the mark.
  ForgottenRegistrationMark(const filestore::RuntimePaths& paths, logging::Logger log)
      : paths_(paths), log_(std::move(log)) {}

  // Reads the mark's file again.
  void Load() { organization_ = ForgottenOrganization(paths_); }
  bool Held() const { return !organization_.empty(); }
  const std::string& Organization() const { return organization_; }
  // False, with an info line, for the welcome of the organisation the mark names; another
  // organisation's welcome removes the mark.
  bool TakeUp(const std::string& organization_id);
  // Writes the mark for the organisation; "recording forgotten registration: %s", logged.
  base::Error Record(const std::string& organization_id);
  // Removes the mark; a file that cannot be removed is logged.
  void Clear();

 private:
  const filestore::RuntimePaths& paths_;
  const logging::Logger log_;
  std::string organization_;
};

}  // namespace cv::runtime
