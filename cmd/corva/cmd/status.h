// `corva show`: the complete state of one profile, once or watched.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::corva {

Command ShowCommand();

// The key/value block and the peer table of the profile; clear first when asked.
base::Error PrintProfileStatus(const Invocation& inv, const base::Context& ctx, bool clear,
                               const profshared::Profile& profile);

// The trigger types of the agent-wide stream that redraw the status view.
bool IsStatusRedrawEvent(const std::string& type);

}  // namespace cv::corva
