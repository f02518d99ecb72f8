// ManifestStore: the security component's published manifest under a generation number, with the
// change queues of its readers. The published object is shared by every reader and never changed;
// each publication of another object counts a new generation and leaves each queue holding one
// event, the newest.
//
// Threads: one read-write lock. Publish runs on the component's loop; the rest on any thread.
#pragma once

#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "pkg/runtime/runshared/services/subscriber_set.h"
#include "pkg/security/manifest.h"

namespace cv::component::security {

class ManifestStore {
 public:
  explicit ManifestStore(logging::Logger log) : log_(std::move(log)) {}

  runshared::SecurityManifestSnapshot Snapshot() const;
  // Publishes manifest (null: none) unless it is the object published already or the store is
  // closed; the snapshot after it.
  runshared::SecurityManifestSnapshot Publish(
      std::shared_ptr<const cv::security::Manifest> manifest);
  // With initial, the queue holds {current generation} at once. Closed store: a closed queue.
  std::pair<runshared::SecurityManifestSubscriberID,
            base::ChanPtr<runshared::SecurityManifestChangedEvent>>
  Subscribe(bool initial);
  void Unsubscribe(runshared::SecurityManifestSubscriberID id);
  // Drops the manifest (the generation stays) and closes every queue; only the first call acts.
  void Close();

 private:
  void LogPublicationLocked(const runshared::SignalCounts& counts) const REQUIRES(mu_);

  const logging::Logger log_;
  mutable base::SharedMutex mu_;
  runshared::SecurityManifestSnapshot snapshot_ GUARDED_BY(mu_);
  runshared::SubscriberSet<runshared::SecurityManifestChangedEvent> subscribers_ GUARDED_BY(mu_){
      1, runshared::FullQueue::kReplaceStale};
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace cv::component::security
