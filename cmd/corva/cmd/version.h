// The `version` command: the build stamp, printed without contacting the agent.
#pragma once

#include <string>

#include "cmd/corva/cmd/command.h"
#include "pkg/build/build.h"

namespace cv::corva {

Command VersionCommand();

// The version lines of a stamp; with all, also the tag, branch and builder.
std::string VersionInfoText(const build::Stamp& stamp, bool all);

}  // namespace cv::corva
