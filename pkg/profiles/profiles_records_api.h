// ProfilesRecordsAPI: the profile records the caller may see, by id, by name and by role (used,
// active, standby), read by the profile and user routes, the "/events" stream, the diagnostics
// report and the profile event translator. The standby read makes the standby profile when the
// caller has none.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::profiles {

class ProfilesRecordsAPI {
 public:
  virtual ~ProfilesRecordsAPI() = default;
  virtual base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(
      const base::Context& ctx) = 0;
  virtual base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                                       const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> GetProfileByName(const base::Context& ctx,
                                                             const std::string& name) = 0;
  virtual base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) = 0;
  virtual base::Result<profshared::Profile> GetActiveProfile(const base::Context& ctx) = 0;
  virtual base::Result<profshared::Profile> GetStandbyProfile(const base::Context& ctx,
                                                              const std::string& controller) = 0;
};

}  // namespace cv::profiles
