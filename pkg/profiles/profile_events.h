// The profile-level events: "profile.updated" with a fresh Profile record and
// "agent.info.updated" with the RuntimeInfo of the subject's active profile, and the tables that
// keep them from repeating. Both managers publish through one ProfileEventTables (the
// process-wide one unless a test gives its own); any thread may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "pkg/events/events.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::profiles {

inline constexpr std::string_view kEventProfileUpdated = "profile.updated";
inline constexpr std::string_view kEventAgentInfoUpdated = "agent.info.updated";

// How long a registration event of a promoted standby profile stays to be swallowed.
inline constexpr base::Duration kRegistrationSuppressionWindow = std::chrono::seconds(60);

// The Profile record itself.
class ProfilePayload final : public events::Payload {
 public:
  explicit ProfilePayload(profshared::Profile profile) : profile(std::move(profile)) {}
  base::Json ToJson() const override { return profile; }

  const profshared::Profile profile;
};

// The RuntimeInfo record itself: {"status", "tunnelState", "error"}.
class AgentInfoPayload final : public events::Payload {
 public:
  explicit AgentInfoPayload(runshared::RuntimeInfo info) : info(std::move(info)) {}
  base::Json ToJson() const override { return info; }

  const runshared::RuntimeInfo info;
};

// The last records published, per subject and profile id (profiles) or per subject (agent
// information), and the suppression marks. Each table's lock covers compare, store and publish,
// so two publishers of one key never publish out of order or twice the same record.
class ProfileEventTables {
 public:
  ProfileEventTables(std::shared_ptr<events::Bus> bus, std::shared_ptr<base::TimeSource> clock);

  // The bus the tables publish on, which the translator also follows.
  events::Bus& bus() const { return *bus_; }

  // Taken before a record is built, and given with it to PublishProfileUpdatedSnapshot.
  std::uint64_t TakeProfileTicket() { return next_ticket_.fetch_add(1); }
  // Publishes "profile.updated" for the subject unless the record equals the last one published
  // for the subject and the record's id, or was built before it (an older ticket): a record
  // built before a change never follows the change's record. Without a ticket the record counts
  // as built at the call.
  void PublishProfileUpdatedSnapshot(const std::string& subject, const profshared::Profile& profile,
                                     std::optional<std::uint64_t> ticket = std::nullopt);
  // Publishes "agent.info.updated" for the subject unless the record equals the last one.
  void PublishAgentInfoUpdatedSnapshot(const std::string& subject,
                                       const runshared::RuntimeInfo& info);

  // Marks the next registration event of the profile to be swallowed (a promoted standby
  // profile); the mark lasts kRegistrationSuppressionWindow on the clock.
  void MarkRegistrationEventSuppressed(const std::string& subject, const std::string& profile_id);
  // True, and the mark is gone, when the profile has a mark younger than the window.
  bool ConsumeRegistrationEventSuppressed(const std::string& subject,
                                          const std::string& profile_id);

 private:
  void DropExpiredMarksLocked(base::Time now) REQUIRES(profile_mu_);

  const std::shared_ptr<events::Bus> bus_;
  const std::shared_ptr<base::TimeSource> clock_;
  base::Mutex agent_mu_;
  std::map<std::string, runshared::RuntimeInfo> agent_info_
      GUARDED_BY(agent_mu_);  // guarded by agent_mu_
  struct PublishedProfile {
    profshared::Profile profile;
    std::uint64_t ticket = 0;
  };

  std::atomic<std::uint64_t> next_ticket_{1};
  base::Mutex profile_mu_;
  std::map<std::string, PublishedProfile> last_profiles_
      GUARDED_BY(profile_mu_);                      // guarded by profile_mu_
  std::map<std::string, base::Time> suppressions_;  // guarded by profile_mu_
};

// The process-wide tables: the process-wide bus and the system clock.
ProfileEventTables& DefaultProfileEventTables();

}  // namespace cv::profiles
