// ProfilesSettingsAPI: what a profile is set to reach, changed by the connectivity-target and
// network routes: its connectivity targets, and the local networks attached to it (with the
// discovered ones to choose from).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/runtime/runshared/records/network_records.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"

namespace cv::profiles {

class ProfilesSettingsAPI {
 public:
  virtual ~ProfilesSettingsAPI() = default;
  virtual base::Result<runshared::ConnectivitySnapshot> GetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::ConnectivitySnapshot> SetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::ConnectivityTargetUpdate& update) = 0;
  virtual base::Error AttachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                           const std::string& if_spec,
                                           const std::string& network_type, const std::string& name,
                                           const runshared::AttachedNetworkSource& source) = 0;
  virtual base::Error DetachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                           const std::string& network_id) = 0;
  virtual base::Result<runshared::DiscoveredNetworkFacts> GetProfileDiscoveredNetworks(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<std::vector<runshared::AttachedNetwork>> GetProfileAttachedNetworks(
      const base::Context& ctx, const std::string& profile_id) = 0;
};

}  // namespace cv::profiles
