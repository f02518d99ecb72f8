// The event and log streams: "/events" with the caller's profile changes and the agent's
// status, "/profiles/{id}/events" with one profile's node list changes, and "/logs" with the live
// log records at the levels the caller asks for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "logging/level.h"
#include "pkg/api/router.h"
#include "pkg/events/events.h"
#include "pkg/profiles/profiles_nodes_api.h"
#include "pkg/profiles/profiles_records_api.h"
#include "pkg/profiles/profiles_status_api.h"

namespace cv::api {

// Appends the units of one bus event for an "/events" caller of subject (empty: every event):
// "agent.info.updated" and the "profile." events with their records, nothing for the rest.
void ForwardEvents(const events::Event& event, const std::string& subject, std::string& out);

// Appends the units of one node list event for a "/profiles/{id}/events" caller of subject, with
// the subject rule of ForwardEvents: "nodes.added", "nodes.updated" and "nodes.removed" with their
// node lists, nothing for the rest.
void ForwardNodeEvents(const events::Event& event, const std::string& subject, std::string& out);

struct LogStreamSubscribeOptions {
  std::optional<logging::Level> default_level;
  std::map<std::string, logging::Level> levels;  // per logger name
};
// The "level" values of "/logs" in order: "LEVEL" sets the default, "NAME=LEVEL" a logger's.
base::Result<LogStreamSubscribeOptions> ParseLogStreamSubscribeOptions(
    const std::vector<std::string>& values);

// Whether the OS user (a uid text) may read every user's log records: uid 0 or a member of the
// group "adm".
bool IsAdministrator(const std::string& subject);

// GET "/events": the initial burst, then the bus events for the caller.
Handler HandleEventsGet(profiles::ProfilesStatusAPI& status, profiles::ProfilesRecordsAPI& records,
                        events::Bus& bus);
// GET "/profiles/{id}/events": the profile's node list events until its subscription closes.
Handler HandleProfileEventsGet(profiles::ProfilesNodesAPI& nodes);
// GET "/logs". In multi-user mode a caller who is no administrator gets only the records of its
// own runtimes.
Handler HandleLogsGet(bool multi_user);

}  // namespace cv::api
