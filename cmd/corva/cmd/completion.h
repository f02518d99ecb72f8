// Shell completion: the `completion` scripts and the hidden `__complete` request they run.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corva/cmd/command.h"

namespace cv::corva {

Command CompletionCommand();

// `corva __complete WORDS... TYPED`: "value\tdescription" lines for the typed text, then
// ":4" (no file names) or ":1" (error). Argument completion makes its own client (one short
// discovery) and closes it after.
base::Error RunCompletionRequest(const base::Context& ctx, const Command& root,
                                 const std::vector<std::string>& words, const Writer& out);

}  // namespace cv::corva
