// The root command `corva`: its persistent flags, groups and the table of top-level commands.
#pragma once

#include "cmd/corva/cmd/command.h"

namespace cv::corva {

Command RootCommand();

// Whether the command runs without an API client: help, completion, `version` and a bare `log`.
bool CommandSkipsAPIClient(const std::vector<const Command*>& path);

}  // namespace cv::corva
