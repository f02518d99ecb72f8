#include "pkg/runtime/component/security/manifest_store.h"

#include <fmt/format.h>

#include "base/mutex.h"

namespace cv::component::security {

runshared::SecurityManifestSnapshot ManifestStore::Snapshot() const {
  base::ReaderLock lock(mu_);
  return snapshot_;
}

runshared::SecurityManifestSnapshot ManifestStore::Publish(
    std::shared_ptr<const cv::security::Manifest> manifest) {
  base::MutexLock lock(mu_);
  if (closed_ || manifest == snapshot_.manifest) return snapshot_;
  snapshot_ = {snapshot_.generation + 1, std::move(manifest)};
  LogPublicationLocked(subscribers_.Signal({snapshot_.generation}));
  return snapshot_;
}

std::pair<runshared::SecurityManifestSubscriberID,
          base::ChanPtr<runshared::SecurityManifestChangedEvent>>
ManifestStore::Subscribe(bool initial) {
  base::MutexLock lock(mu_);
  return subscribers_.Subscribe(initial, {snapshot_.generation});
}

void ManifestStore::Unsubscribe(runshared::SecurityManifestSubscriberID id) {
  base::MutexLock lock(mu_);
  subscribers_.Unsubscribe(id);
}

void ManifestStore::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  snapshot_.manifest = nullptr;
  subscribers_.Close();
}

void ManifestStore::LogPublicationLocked(const runshared::SignalCounts& counts) const {
  const cv::security::Manifest* m = snapshot_.manifest.get();
  log_.Tracef(
      "Published SecurityManifestChanged notification: generation={} manifest={} users={} "
      "groups={} nodes={} networks={} policies={} activePolicies={} inactivePolicies={} "
      "subscribers={} enqueued={} coalesced={}",
      snapshot_.generation, m != nullptr, m ? m->users().size() : 0, m ? m->groups().size() : 0,
      m ? m->nodes().size() : 0, m ? m->networks().size() : 0, m ? m->policies().size() : 0,
      m ? m->active_policies().size() : 0, m ? m->inactive_policies().size() : 0,
      counts.subscribers, counts.enqueued, counts.coalesced);
}

}  // namespace cv::component::security
