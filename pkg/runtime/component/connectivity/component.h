// The connectivity component "Connectivity" (logger "Conn"): the only producer of the resolved
// policy snapshot. It follows the accepted security manifest and the peer observation store,
// compiles the manifest for the local node, joins the result with the user's target selections,
// the controller's destination requests and the live peer facts into the effective state, and
// hands it to its service object, which it publishes in the Context's Connectivity slot from the
// end of Setup until Cleanup. It persists its selections, preferred source peers, the
// controller's requests and its report in "connectivity.json". Start and Stop do nothing: the
// snapshot stays current while the profile is down.
//
// Threads: all of its work runs on the component's loop: the lifecycle, the manifest and peer
// observation events, the two timers (their callbacks only post) and the two selection command
// queues. Other threads reach it only through the command queues and the service object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "pkg/connectivity/policy.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/connectivity/builder.h"
#include "pkg/runtime/component/connectivity/policy_index.h"
#include "pkg/runtime/component/connectivity/selections.h"
#include "pkg/runtime/component/connectivity/service.h"
#include "pkg/runtime/component/connectivity/state.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/runshared/services/peer_observations.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "pkg/security/manifest.h"

namespace cv::component::connectivity {

namespace testing {
struct LoopBarrier;
}  // namespace testing

// A burst of manifest changes is compiled once, this long after its last event.
inline constexpr base::Duration kReconcileDelay = std::chrono::milliseconds(250);

struct Options {
  // Replaces the Context's security service as the manifest source; null: that service.
  std::shared_ptr<runshared::SecurityManifestReader> manifest_reader;
  // The fallback election's time and both timers; null: the system clock.
  std::shared_ptr<base::TimeSource> clock;
};

class Component final : public ComponentBase<State>,
                        public std::enable_shared_from_this<Component> {
 public:
  ~Component() override;

  // cv::component::Component.
  void Cleanup() override;
  void GetReport(msg::Report& report) override;
  void Reset() override;
  base::Error Setup() override;
  void Update(const msg::Request& request) override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);
  friend struct testing::LoopBarrier;  // lets tests wait for the loop's pending work

  Component(std::shared_ptr<runshared::Context> context, Options options);

  struct RebuildResult {
    bool state_changed = false;  // the persisted state changed
    bool notified = false;       // the snapshot's notification content changed
    std::uint64_t generation = 0;
  };

  void ManifestDrained(bool closed);
  void PeerObservationsDrained(bool closed);
  void Reconcile(std::string_view reason);
  RebuildResult ApplyActivationState(const connectivity::State& state);
  bool RefreshPeerObservationSnapshot();
  void HandlePeerObservationsChanged();
  void ScheduleReconcile(std::string_view reason);
  void HandleScheduledReconcile(std::uint64_t arming);
  void CancelScheduledReconcile();
  void ScheduleFallbackSelectionReevaluation(base::Time at);
  void HandleFallbackSelectionReevaluation(std::uint64_t arming);
  void StopFallbackTimer();
  void ReleaseSubscriptions();

  // selections.cpp: the loop's side of the two commands.
  base::Error SetSelectedTargetIDs(const std::vector<TargetID>& ids);
  base::Error SetSelectedTargetIDsForNode(const std::string& serial,
                                          const std::vector<TargetID>& ids);
  // Raises the intent generation and rebuilds state with the component's preferred peers.
  void ApplySelectionChange(connectivity::State state);

  const std::shared_ptr<base::TimeSource> clock_;
  const base::ChanPtr<SelectedTargetIDUpdate> selected_target_id_updates_;
  const base::ChanPtr<SelectedTargetGroupUpdate> selected_target_group_updates_;
  // Done once the loop has served its last event.
  // Set in the constructor, before the loop runs.
  base::Context stopped_;
  base::CancelFunc raise_stopped_;

  // Loop only.
  std::shared_ptr<ConnectivityServiceImpl> connectivity_service_;
  std::shared_ptr<runshared::SecurityManifestReader> given_manifest_reader_;
  std::shared_ptr<runshared::SecurityManifestReader> manifest_reader_;
  std::string current_local_node_id_;
  std::shared_ptr<const ::cv::security::Manifest> compiled_manifest_;
  std::uint64_t manifest_generation_ = 0;
  std::uint64_t intent_generation_ = 0;
  bool manifest_initialized_ = false;
  std::shared_ptr<const IndexedPolicy> compiled_policy_;  // null before the first compile
  // The snapshot the service last released, whose memory the next build reuses: its peers for
  // the peer facts, the rest for the build.
  ::cv::connectivity::ResolvedPolicySnapshot storage_;
  PreferredSourcePeers preferred_source_peers_;
  Subscription<runshared::SecurityManifestChangedEvent, runshared::SecurityManifestSubscriberID>
      manifest_events_;
  Subscription<runshared::PeerObservationChangedEvent, runshared::PeerObservationSubscriberID>
      peer_observation_events_;
  runshared::PeerObservationSnapshot peer_observation_snapshot_;
  // A timer's firing is served only while its arming is the current one.
  std::shared_ptr<base::ClockTimer> reconcile_timer_;
  std::uint64_t reconcile_arming_ = 0;
  int pending_manifest_event_count_ = 0;
  FallbackSelections fallback_selections_;
  std::shared_ptr<base::ClockTimer> fallback_selection_timer_;
  std::uint64_t fallback_arming_ = 0;
};

std::shared_ptr<Component> NewComponentWithManifestReader(
    std::shared_ptr<runshared::Context> context, Options options = {});

// The local node's address in manifest: its own node's, else that of the first node whose id is
// node_id or that is marked as itself; invalid when none parses.
base::Addr LocalNodeAddress(const ::cv::security::Manifest* manifest, std::string_view node_id);

}  // namespace cv::component::connectivity
