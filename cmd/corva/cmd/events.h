// `corva events`: the agent's server-sent events printed as they arrive.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/event_lines.h"
#include "pkg/api/apiclient/events_stream.h"

namespace cv::corva {

Command EventsCommand();

// The lines of an open stream.
LineReader StreamLines(apiclient::EventsStream& stream);

// "[name]", "[name] text" or "[name]" and the data re-indented when it is JSON.
std::string FormatEvent(const std::string& name, const std::vector<std::string>& data);

// The path "/profiles/{id}/events" with the ID as one escaped path segment.
std::string ProfileEventsPath(const std::string& profile_id);

}  // namespace cv::corva
