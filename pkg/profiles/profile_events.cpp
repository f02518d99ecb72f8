#include "pkg/profiles/profile_events.h"

#include <utility>

#include "base/mutex.h"

namespace cv::profiles {
namespace {

// The subject, one zero byte and the profile id: no two pairs share a key.
std::string ProfileKey(const std::string& subject, const std::string& profile_id) {
  std::string key = subject;
  key.push_back('\0');
  key += profile_id;
  return key;
}

events::Event NewProfileEvent(std::string_view type, const std::string& subject,
                              std::shared_ptr<const events::Payload> payload) {
  events::Event event;
  event.type = std::string(type);
  event.subject = subject;
  event.payload = std::move(payload);
  return event;
}

}  // namespace

ProfileEventTables::ProfileEventTables(std::shared_ptr<events::Bus> bus,
                                       std::shared_ptr<base::TimeSource> clock)
    : bus_(std::move(bus)), clock_(std::move(clock)) {}

void ProfileEventTables::PublishProfileUpdatedSnapshot(const std::string& subject,
                                                       const profshared::Profile& profile,
                                                       std::optional<std::uint64_t> ticket) {
  const std::uint64_t built = ticket ? *ticket : TakeProfileTicket();
  base::MutexLock lock(profile_mu_);
  const std::string key = ProfileKey(subject, profile.id);
  if (auto it = last_profiles_.find(key); it != last_profiles_.end()) {
    if (built < it->second.ticket || it->second.profile == profile) return;
  }
  last_profiles_[key] = {profile, built};
  bus_->PublishAsync(
      NewProfileEvent(kEventProfileUpdated, subject, std::make_shared<ProfilePayload>(profile)));
}

void ProfileEventTables::PublishAgentInfoUpdatedSnapshot(const std::string& subject,
                                                         const runshared::RuntimeInfo& info) {
  base::MutexLock lock(agent_mu_);
  if (auto it = agent_info_.find(subject); it != agent_info_.end() && it->second == info) return;
  agent_info_[subject] = info;
  bus_->PublishAsync(
      NewProfileEvent(kEventAgentInfoUpdated, subject, std::make_shared<AgentInfoPayload>(info)));
}

void ProfileEventTables::DropExpiredMarksLocked(base::Time now) {
  std::erase_if(suppressions_, [now](const auto& entry) {
    return now.Sub(entry.second) > kRegistrationSuppressionWindow;
  });
}

void ProfileEventTables::MarkRegistrationEventSuppressed(const std::string& subject,
                                                         const std::string& profile_id) {
  const base::Time now = clock_->Now();
  base::MutexLock lock(profile_mu_);
  DropExpiredMarksLocked(now);
  suppressions_[ProfileKey(subject, profile_id)] = now;
}

bool ProfileEventTables::ConsumeRegistrationEventSuppressed(const std::string& subject,
                                                            const std::string& profile_id) {
  const base::Time now = clock_->Now();
  base::MutexLock lock(profile_mu_);
  DropExpiredMarksLocked(now);
  return suppressions_.erase(ProfileKey(subject, profile_id)) > 0;
}

ProfileEventTables& DefaultProfileEventTables() {
  // Never destroyed: managers may publish until the process ends.
  static auto* tables =
      new ProfileEventTables(events::DefaultBus().shared_from_this(), base::SystemClock());
  return *tables;
}

}  // namespace cv::profiles
