// ProfilesLifecycleAPI: the commands that change which profiles exist and which one is up:
// activation, deactivation, the used profile, rename, deletion, unregistration and the reset.
// Called by the profile and user routes and by the daemon's start (the system profile's
// activation).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::profiles {

struct DeleteProfileOptions {
  bool force_local = false;  // forget the registration without telling the controller
};

struct DeactivateProfileOptions {
  bool preserve_resume_candidate = false;  // keep the last-active record
};

class ProfilesLifecycleAPI {
 public:
  virtual ~ProfilesLifecycleAPI() = default;
  virtual base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                            const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> DeactivateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const DeactivateProfileOptions& options) = 0;
  virtual base::Error ClearUsedProfile(const base::Context& ctx) = 0;
  virtual base::Result<profshared::Profile> UpdateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const profshared::UpdateProfile& update) = 0;
  virtual base::Error DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                                    const DeleteProfileOptions& options) = 0;
  virtual base::Result<profshared::Profile> UnregisterProfile(const base::Context& ctx,
                                                              const std::string& profile_id) = 0;
  virtual base::Error Reset(const base::Context& ctx) = 0;
};

}  // namespace cv::profiles
