#include "pkg/profiles/translate_events.h"

#include <cstdint>
#include <utility>

#include "base/chan.h"
#include "base/result.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/runshared/records/runtime_events.h"

namespace cv::profiles {

base::Context SubjectQueryContext(const std::string& subject) {
  if (subject.empty()) return base::Background();
  return WithSubject(base::Background(), subject);
}

void PublishProfileUpdated(ProfilesRecordsAPI& records, ProfileEventTables& tables,
                           const std::string& subject, const std::string& profile_id) {
  const std::uint64_t ticket = tables.TakeProfileTicket();
  base::Result<profshared::Profile> profile =
      records.GetProfile(SubjectQueryContext(subject), profile_id);
  if (!profile.ok()) return;
  tables.PublishProfileUpdatedSnapshot(subject, *profile, ticket);
}

void PublishAgentInfoUpdated(ProfilesStatusAPI& api, ProfileEventTables& tables,
                             const std::string& subject) {
  base::Result<runshared::RuntimeInfo> info = api.GetAgentInfo(SubjectQueryContext(subject));
  if (!info.ok()) return;
  tables.PublishAgentInfoUpdatedSnapshot(subject, *info);
}

void TranslateEvent(const TranslatorSource& source, ProfileEventTables& tables,
                    const events::Event& event) {
  const events::Payload* payload = event.payload.get();
  if (event.type == runshared::kEventRuntimeInfoChanged) {
    if (dynamic_cast<const runshared::EventRuntimeInfoPayload*>(payload) == nullptr) return;
    PublishAgentInfoUpdated(source.status, tables, event.subject);
  } else if (event.type == runshared::kEventRuntimeStatusChanged) {
    const auto* status = dynamic_cast<const runshared::EventRuntimeStatusPayload*>(payload);
    if (status == nullptr || !source.visibility.IsVisibleProfile(event.subject, status->id)) return;
    PublishProfileUpdated(source.records, tables, event.subject, status->id);
  } else if (event.type == runshared::kEventRegistrationStateChanged) {
    const auto* reg = dynamic_cast<const runshared::EventRegistrationStatePayload*>(payload);
    if (reg == nullptr) return;
    // The mark goes first, also for a profile that is not visible.
    if (tables.ConsumeRegistrationEventSuppressed(event.subject, reg->id)) return;
    if (!source.visibility.IsVisibleProfile(event.subject, reg->id)) return;
    PublishProfileUpdated(source.records, tables, event.subject, reg->id);
  }
}

std::unique_ptr<EventReader> StartProfileEventTranslator(const base::Context& ctx,
                                                         TranslatorSource source,
                                                         ProfileEventTables& tables) {
  return std::make_unique<EventReader>(
      "profile-events", tables.bus(), ctx,
      [source, &tables](const events::Event& event) { TranslateEvent(source, tables, event); });
}

}  // namespace cv::profiles
