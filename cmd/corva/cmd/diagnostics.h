// `corva diagnostics`: the agent's diagnostics report, shown or published to support.
#pragma once

#include <string>

#include "base/result.h"
#include "cmd/corva/cmd/command.h"

namespace cv::corva {

Command DiagnosticsCommand();

// The support message of `--text-file`: the file at path, or in_fd for "-"; valid UTF-8 of at
// most 20000 characters.
base::Result<std::string> ReadDiagnosticsSupportText(const std::string& path, int in_fd);

}  // namespace cv::corva
