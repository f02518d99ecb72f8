// The profile event translator: turns the runtimes' "runtime.info.changed",
// "runtime.status.changed" and "registration.state.changed" into "agent.info.updated" and
// "profile.updated" through the tables, asking the manager for the fresh records. The manager's
// own operations publish through the same functions. The queries run outside the tables' locks.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "pkg/events/events.h"
#include "pkg/profiles/event_reader.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/profiles/profiles_records_api.h"
#include "pkg/profiles/profiles_status_api.h"

namespace cv::profiles {

// The visibility test of the translator: whether events of (subject, profile id) concern a
// profile users see.
class VisibleProfileChecker {
 public:
  virtual ~VisibleProfileChecker() = default;
  virtual bool IsVisibleProfile(const std::string& subject, const std::string& profile_id) = 0;
};

// What the translator reads of its manager; each outlives the translator.
struct TranslatorSource {
  ProfilesRecordsAPI& records;
  ProfilesStatusAPI& status;
  VisibleProfileChecker& visibility;
};

// Starts the translator, which handles one event at a time until ctx ends or it is destroyed.
// Its queue (of 32) is subscribed to the tables' bus before the call returns, so no event
// published after the call is missed.
std::unique_ptr<EventReader> StartProfileEventTranslator(const base::Context& ctx,
                                                         TranslatorSource source,
                                                         ProfileEventTables& tables);

// Handles one event whose type and payload record both match; ignores every other event. The
// source's visibility test filters profile events.
void TranslateEvent(const TranslatorSource& source, ProfileEventTables& tables,
                    const events::Event& event);

// Reads the profile for the subject and publishes it when it changed; nothing on a failure.
void PublishProfileUpdated(ProfilesRecordsAPI& records, ProfileEventTables& tables,
                           const std::string& subject, const std::string& profile_id);
// Reads the subject's agent information and publishes it when it changed; nothing on a failure.
void PublishAgentInfoUpdated(ProfilesStatusAPI& api, ProfileEventTables& tables,
                             const std::string& subject);

// The context the queries for a subject run under: the subject's, no deadline.
base::Context SubjectQueryContext(const std::string& subject);

}  // namespace cv::profiles
