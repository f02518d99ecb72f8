// The run entry of the command-line client `corva`.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace cv::corva {

// Runs the command named by the process's arguments under ctx (an interrupt of the process
// cancels it) and returns its error; the caller prints "Error: %v" and exits with status 1.
base::Error Execute(const base::Context& ctx, int argc, char** argv);

}  // namespace cv::corva
