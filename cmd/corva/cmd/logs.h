// `corva log`: the agent's live log stream and its log levels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "cmd/corva/cmd/command.h"

namespace cv::corva {

Command LogCommand();

// "/logs", or "/logs?level=..." with each argument normalised; the first bad one is a usage
// error.
base::Result<std::string> BuildLogsStreamPath(const std::vector<std::string>& args);

// The text shortened to width characters, words kept where they fit ("…" marks a cut).
std::string ShortenLogColumn(std::string_view text, std::size_t width);

// One console-style line: UTC time, level, logger, instance and message.
std::string FormatLogLine(const base::Time& time, std::string_view level, std::string_view logger,
                          std::string_view instance, std::string_view message);

// The line of a "log" event's data, or of a "log.dropped" one; other names give no line.
base::Result<std::string> FormatLogStreamEvent(const std::string& name, const std::string& data,
                                               const base::Time& now);

}  // namespace cv::corva
