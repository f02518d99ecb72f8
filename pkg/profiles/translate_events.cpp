#include "pkg/profiles/translate_events.h"

#include <cstdint>
#include <utility>

#include "base/chan.h"
#include "base/result.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/runshared/runtime_events.h"

namespace cv::profiles {
namespace {

bool IsVisible(ProfilesAPI& api, const std::string& subject, const std::string& profile_id) {
  auto* checker = dynamic_cast<VisibleProfileChecker*>(&api);
  return checker == nullptr || checker->IsVisibleProfile(subject, profile_id);
}

}  // namespace

base::Context SubjectQueryContext(const std::string& subject) {
  if (subject.empty()) return base::Background();
  return WithSubject(base::Background(), subject);
}

void PublishProfileUpdated(ProfilesAPI& api, ProfileEventTables& tables, const std::string& subject,
                           const std::string& profile_id) {
  const std::uint64_t ticket = tables.TakeProfileTicket();
  base::Result<profshared::Profile> profile =
      api.GetProfile(SubjectQueryContext(subject), profile_id);
  if (!profile.ok()) return;
  tables.PublishProfileUpdatedSnapshot(subject, *profile, ticket);
}

void PublishAgentInfoUpdated(ProfilesStatusAPI& api, ProfileEventTables& tables,
                             const std::string& subject) {
  base::Result<runshared::RuntimeInfo> info = api.GetAgentInfo(SubjectQueryContext(subject));
  if (!info.ok()) return;
  tables.PublishAgentInfoUpdatedSnapshot(subject, *info);
}

void TranslateEvent(ProfilesAPI& api, ProfileEventTables& tables, const events::Event& event) {
  const events::Payload* payload = event.payload.get();
  if (event.type == runshared::kEventRuntimeInfoChanged) {
    if (dynamic_cast<const runshared::EventRuntimeInfoPayload*>(payload) == nullptr) return;
    PublishAgentInfoUpdated(api, tables, event.subject);
  } else if (event.type == runshared::kEventRuntimeStatusChanged) {
    const auto* status = dynamic_cast<const runshared::EventRuntimeStatusPayload*>(payload);
    if (status == nullptr || !IsVisible(api, event.subject, status->id)) return;
    PublishProfileUpdated(api, tables, event.subject, status->id);
  } else if (event.type == runshared::kEventRegistrationStateChanged) {
    const auto* reg = dynamic_cast<const runshared::EventRegistrationStatePayload*>(payload);
    if (reg == nullptr) return;
    // The mark goes first, also for a profile that is not visible.
    if (tables.ConsumeRegistrationEventSuppressed(event.subject, reg->id)) return;
    if (!IsVisible(api, event.subject, reg->id)) return;
    PublishProfileUpdated(api, tables, event.subject, reg->id);
  }
}

std::unique_ptr<EventReader> StartProfileEventTranslator(const base::Context& ctx, ProfilesAPI& api,
                                                         ProfileEventTables& tables) {
  return std::make_unique<EventReader>(
      "profile-events", tables.bus(), ctx,
      [&api, &tables](const events::Event& event) { TranslateEvent(api, tables, event); });
}

}  // namespace cv::profiles
