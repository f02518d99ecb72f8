// ReconcilingComponent: the base of a component that keeps a part of the host in line with the
// resolved policy while the tunnel is up (routing, masquerading). From StartFollowing to
// StopFollowing it holds subscriptions to the connectivity and tunnel services; every change
// of either, and the retry after a failed pass, runs one pass of Reconcile on the component's
// loop with the latest policy. A failed pass arms one retry after kRetryDelay; a pending retry
// is neither restarted nor moved, and a successful pass drops it.
//
// Threads: everything here runs on the component's loop (or in its destructor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component {

class ReconcilingComponent : public ComponentBase<EmptyState> {
 public:
  static constexpr base::Duration kRetryDelay = std::chrono::seconds(1);

  ~ReconcilingComponent() override;

 protected:
  // what names the host's part in the log ("routing"); a null clock is the system clock.
  ReconcilingComponent(std::shared_ptr<runshared::Context> context, std::string name,
                       std::string what, std::shared_ptr<base::TimeSource> clock);

  // One pass over the policy; an error arms the retry.
  virtual base::Error Reconcile(const connectivity::ResolvedPolicySnapshot& policy) = 0;

  // For Start: subscribes to both services, takes their initial events and runs the first
  // pass; self is the component itself. Fails, subscribed to neither, when a service is
  // missing or a subscription closes before its initial event.
  base::Error StartFollowing(std::weak_ptr<ReconcilingComponent> self);
  // For Stop: drops the pending retry and both subscriptions.
  void StopFollowing();
  // The tunnel service's snapshot while its subscription is open, else one in state "down".
  runshared::TunnelSnapshot CurrentTunnel() const;
  base::TimeSource& clock() const { return *clock_; }

 private:
  // A pass with the connectivity service's latest policy (none without the service).
  void ReconcileLatest();
  void ConnectivityDrained(bool closed);
  void TunnelDrained(bool closed);
  void ArmRetry();
  void StopRetry();

  const std::string what_;
  const std::shared_ptr<base::TimeSource> clock_;
  std::weak_ptr<ReconcilingComponent> self_;
  Subscription<runshared::ConnectivityChangedEvent, runshared::ConnectivitySubscriberID>
      connectivity_;
  Subscription<runshared::TunnelChangedEvent, runshared::TunnelSubscriberID> tunnel_;
  bool tunnel_subscription_active_ = false;
  std::shared_ptr<base::ClockTimer> retry_timer_;
  std::uint64_t retry_generation_ = 0;  // a fired timer of an older generation does nothing
};

}  // namespace cv::component
