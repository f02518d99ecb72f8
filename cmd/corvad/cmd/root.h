// The daemon's root command "corvad": its flags (the daemon's settings), the version flag, the
// environment step before the run and the run step itself.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corvad/cmd/deps.h"

namespace cv::corvad {

// Parses argv (argv[0] the program) and runs the daemon with ctx as its stop signal. Returns an
// error for a bad command line (the usage already printed on standard error) and the fatal
// start-up errors of the run step (see IsFatal); none after "--help", "--version" or a run that
// reached "Good bye".
base::Error Execute(const base::Context& ctx, const std::vector<std::string>& argv,
                    const Deps& deps);

}  // namespace cv::corvad
