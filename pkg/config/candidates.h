// Where a client of the local API looks for the daemon: the endpoints to try, first to last,
// predicted from the daemon's "corvad.env" and ending with the two default endpoints. A file
// that fails the trust check counts as absent, so another local user cannot divert a client.
// No state: the environment and the file are read on every call, on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/dotenv.h"

namespace cv::config {

// explicit_endpoint: the client's own endpoint setting; config_dir: its configuration-folder
// setting (each empty when none).
std::vector<std::string> ResolveControlSocketCandidates(std::string_view explicit_endpoint,
                                                        std::string_view config_dir);

// The endpoint that the daemon's environment file names or implies; none without a file or
// when the file says nothing about it.
std::optional<std::string> ResolveConfiguredControlSocket(std::string_view config_dir);

// The daemon's environment file: from the configuration folder (ResolveConfigDirValue with no
// fallback), else the first system configuration search folder that holds a trusted one.
std::optional<DotEnv> ReadCorvadEnv(std::string_view config_dir);

}  // namespace cv::config
