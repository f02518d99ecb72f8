// The `up` command: activate the named, current or only registered corva, pick one from a list,
// or join when none is registered.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/writer.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::corva {

Command UpCommand();

// The numbered list on out and the user's choice read from in_fd; "q" or the end of input give
// base::Canceled.
base::Result<profshared::ProfileBrief> PromptForCorva(
    const base::Context& ctx, int in_fd, const Writer& out,
    const std::vector<profshared::ProfileBrief>& profiles);

}  // namespace cv::corva
