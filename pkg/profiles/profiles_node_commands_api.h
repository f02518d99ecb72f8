// ProfilesNodeCommandsAPI: the commands a profile sends to another node through the controller,
// called by the node connectivity-target route. A manager may lack this face; the route then
// answers "not supported".
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "pkg/runtime/runshared/node.h"
#include "pkg/runtime/runshared/node_connectivity_view.h"

namespace cv::profiles {

class ProfilesNodeCommandsAPI {
 public:
  virtual ~ProfilesNodeCommandsAPI() = default;
  virtual base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) = 0;
};

}  // namespace cv::profiles
