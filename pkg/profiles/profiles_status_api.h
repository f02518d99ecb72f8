// ProfilesStatusAPI: the agent-wide status of the caller's side of the machine, read by the
// agent routes, the "/events" stream, the diagnostics report and the profile event translator.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::profiles {

class ProfilesStatusAPI {
 public:
  virtual ~ProfilesStatusAPI() = default;
  virtual base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx) = 0;
  virtual base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx) = 0;
};

}  // namespace cv::profiles
