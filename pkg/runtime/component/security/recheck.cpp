// The recheck of time-bounded policies: their activity is split again when it changes, at the
// latest every kActivityRecheckCap while some enabled policy is time-bounded.
#include <fmt/format.h>

#include <memory>

#include "pkg/runtime/component/security/component.h"
#include "pkg/security/canonical_time.h"
#include "pkg/security/manifest_activity_split.h"

namespace cv::component::security {

void Component::UpdateManifest() {
  StopManifestUpdateTimer();
  if (!accepted_import_) return;
  // Records, policies and graph passed their checks at the acceptance; only activity moves.
  std::shared_ptr<const cv::security::Manifest> split =
      cv::security::SplitPolicyActivityAt(*accepted_import_, CurrentTime());
  const runshared::SecurityManifestSnapshot published = manifest_store_.Snapshot();
  if (!published.manifest || !published.manifest->HasSameActivePolicies(split.get())) {
    manifest_store_.Publish(split);
    accepted_import_ = split;
  }
  ScheduleActivityRecheck(split.get());
}

void Component::ScheduleActivityRecheck(const cv::security::Manifest* manifest) {
  StopManifestUpdateTimer();
  if (manifest == nullptr) {
    log().Debug("No future policy activation or deactivation");
    return;
  }
  // Read at arming, not before the import: the delay aims at the absolute change time, and a
  // change that passed while the import ran is due at once.
  const base::Time now = CurrentTime();
  const base::Time next = manifest->next_activity_change_time();
  std::optional<base::Duration> delay;
  if (!next.IsZero() && !(now < next)) {
    delay = base::Duration::zero();
  } else {
    delay = manifest->NextActivityRecheckDelay(now, kActivityRecheckCap);
  }
  if (!delay) {
    log().Debug("No future policy activation or deactivation");
    return;
  }
  log().Debugf("Next update of policies at {} (checking in {})",
               cv::security::CanonicalTime(now.Add(*delay)).String(), base::FormatDuration(*delay));
  const std::uint64_t token = timer_token_;
  std::weak_ptr<Component> weak = weak_from_this();
  manifest_update_timer_ = clock_->AfterFunc(*delay, [weak, token] {
    std::shared_ptr<Component> self = weak.lock();
    if (!self) return;
    self->Post([weak, token] {
      std::shared_ptr<Component> owner = weak.lock();
      if (owner && owner->timer_token_ == token) owner->UpdateManifest();
    });
  });
}

void Component::StopManifestUpdateTimer() {
  ++timer_token_;
  if (manifest_update_timer_) manifest_update_timer_->Stop();
  manifest_update_timer_ = nullptr;
}

}  // namespace cv::component::security
