// A program run that logs as the components do: "# COMMAND LINE" at debug level before, and
// "> OUTPUT" (trailing line ends trimmed) at debug level when the run failed.
#pragma once

#include "base/context.h"
#include "logging/logger.h"
#include "pkg/utils/spawn/run.h"

namespace cv::spawn {

ProgramRun RunLogged(const base::Context& ctx, const logging::Logger& log, const Command& command);

}  // namespace cv::spawn
