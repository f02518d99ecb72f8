// ConnectivityServiceImpl: what the connectivity component publishes in the Context's
// Connectivity slot. It holds the current resolved policy snapshot under a generation that rises
// with every change of content, hands out deep copies, tells its subscribers (queues of four
// empty events) when the snapshot changed in a way that matters to them, and keeps what the node
// reports to the controller. Its command face forwards the selection commands to the handlers
// that the component installs.
//
// Threads: one reader-writer lock guards everything. Readers, subscribers and commands come from
// any thread; the store, clear, report and handler operations from the component's loop. The
// handlers run after the lock is released: the loop takes the write lock to store their result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/report.h"
#include "pkg/runtime/component/connectivity/state.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/subscriber_set.h"

namespace cv::component::connectivity {

using ::cv::connectivity::ResolvedPolicySnapshot;

inline constexpr std::size_t kConnectivitySubscriberCapacity = 4;

using SelectedTargetIDsHandler = std::function<base::Error(std::vector<TargetID> ids)>;
using SelectedTargetIDsForNodeHandler =
    std::function<base::Error(const std::string& serial, std::vector<TargetID> ids)>;

class ConnectivityServiceImpl final : public runshared::ConnectivityService,
                                      public runshared::ConnectivityTargetCommands {
 public:
  explicit ConnectivityServiceImpl(logging::Logger log) : log_(std::move(log)) {}

  // runshared::ConnectivityService.
  ResolvedPolicySnapshot GetResolvedPolicySnapshot() const override;
  std::uint64_t ResolvedPolicyGeneration() const override;
  void ReadResolvedPolicySnapshot(
      const std::function<void(const ResolvedPolicySnapshot&)>& read) const override;
  std::pair<runshared::ConnectivitySubscriberID, base::ChanPtr<runshared::ConnectivityChangedEvent>>
  Subscribe(bool initial) override;
  void Unsubscribe(runshared::ConnectivitySubscriberID id) override;

  // runshared::ConnectivityTargetCommands: ErrConnectivityCommandUnavailable without a handler,
  // else the handler's answer for a copy of ids.
  base::Error SetSelectedTargetIDs(const std::vector<TargetID>& ids) override;
  base::Error SetSelectedTargetIDsForNode(const std::string& node_serial,
                                          const std::vector<TargetID>& ids) override;

  // The component's loop.
  struct StoreResult {
    bool changed = false;          // the stored content changed
    bool notified = false;         // the notification content changed
    std::uint64_t generation = 0;  // the current generation
    // The snapshot no longer stored: the replaced one, or the given one when the content is
    // unchanged. Handed back for the next build to reuse its storage.
    ResolvedPolicySnapshot released;
  };
  // Stores snapshot (the service's own copy) under the next generation when its content differs
  // (generation ignored), takes state's reported connectivity in any case, and notifies the
  // subscribers when the notification content differs.
  StoreResult UpdateResolvedEffectiveState(ResolvedPolicySnapshot snapshot, const State& state);
  // Replaces a non-empty snapshot by the empty one under the next generation, notifying when the
  // notification content differs; an empty one stays.
  void ClearResolvedPolicySnapshot();
  void SetReportedConnectivity(const State& state);
  // Both lists present, normalised.
  msg::ConnectivityReported ReportedConnectivity() const;
  // An empty handler removes it.
  void SetSelectedTargetIDsHandler(SelectedTargetIDsHandler handler);
  void SetSelectedTargetIDsForNodeHandler(SelectedTargetIDsForNodeHandler handler);

 private:
  void PublishLocked() REQUIRES(mu_);

  const logging::Logger log_;
  mutable base::SharedMutex mu_;
  ResolvedPolicySnapshot resolved_snapshot_ GUARDED_BY(mu_);
  std::uint64_t resolved_generation_ GUARDED_BY(mu_) = 0;
  msg::ConnectivityReported reported_ GUARDED_BY(mu_) = NormalizeReportedConnectivity({});
  SelectedTargetIDsHandler set_selected_target_ids_ GUARDED_BY(mu_);
  SelectedTargetIDsForNodeHandler set_selected_target_ids_for_node_ GUARDED_BY(mu_);
  runshared::SubscriberSet<runshared::ConnectivityChangedEvent, runshared::ConnectivitySubscriberID>
      subscribers_ GUARDED_BY(mu_){kConnectivitySubscriberCapacity};
};

}  // namespace cv::component::connectivity
