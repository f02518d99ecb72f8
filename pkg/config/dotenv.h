// The environment file "corvad.env" of the configuration folder: KEY=VALUE lines, "#" comments,
// the first "=" separates, one pair of enclosing double or single quotes is stripped. Shared by
// the daemon's configuration and the clients' choice of endpoints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::config {

inline constexpr std::string_view kDotEnvFileName = "corvad.env";

using DotEnv = std::map<std::string, std::string>;

// Never fails: lines it cannot read are skipped, and a line longer than 64 KiB ends the parse
// (the pairs before it remain).
DotEnv ParseDotEnvBytes(std::string_view bytes);
// The whole file parsed; the only error is the file's read error.
base::Result<DotEnv> ReadDotEnvFile(const std::string& path);
// Copies the file's pairs into the process environment, never replacing a variable that
// exists (even with an empty value). A read error is returned and nothing is set.
base::Error LoadDotEnvFile(const std::string& path);

// The configuration folder: value when not empty, else the process's CV_CONFIG_DIR when not
// empty, else fallback.
std::string ResolveConfigDirValue(std::string_view value, std::string_view fallback);

// The boolean words of the CV_ variables: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false,
// False; none for anything else.
std::optional<bool> ParseBoolWord(std::string_view text);

}  // namespace cv::config
