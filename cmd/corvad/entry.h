// The program entry of both roles (see entry.cpp): chooses the role from the start path, runs
// the client, the console daemon or the service, and ends the process with the exit status.
#pragma once

#include "cmd/corvad/cmd/deps.h"

namespace cv::corvad {

// daemon_deps: the parts the daemon's run step makes.
[[noreturn]] void RunEntry(int argc, char** argv, const Deps& daemon_deps);

}  // namespace cv::corvad
