// The agent-level event that the profiles managers publish: "agent.info.updated" with the
// RuntimeInfo of the subject's active profile as its payload.
#pragma once

#include <string_view>
#include <utility>

#include "base/json.h"
#include "pkg/events/events.h"
#include "pkg/runtime/runshared/runtime_info.h"

namespace cv::profiles {

inline constexpr std::string_view kEventAgentInfoUpdated = "agent.info.updated";

// The RuntimeInfo record itself: {"status", "tunnelState", "error"}.
class AgentInfoPayload final : public events::Payload {
 public:
  explicit AgentInfoPayload(runshared::RuntimeInfo info) : info(std::move(info)) {}
  base::Json ToJson() const override { return info; }

  runshared::RuntimeInfo info;
};

}  // namespace cv::profiles
