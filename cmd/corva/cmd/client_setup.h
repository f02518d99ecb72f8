// The process's one API client: made in the pre-run step of a command, closed after it.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/api/apiclient/client.h"

namespace cv::corva {

// The client for the endpoints of `--socket` and `--config-dir`, found by the candidates'
// discovery; with a limit, the discovery ends after it.
base::Result<std::unique_ptr<apiclient::Client>> ConnectAPIClient(
    const Invocation& inv, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The process's client as the command's actions use it; set for every command that does not skip
// the client.
apiclient::Client& API(const Invocation& inv);

}  // namespace cv::corva
