#include "pkg/runtime/component/reconciling_component.h"

#include <utility>

namespace cv::component {

ReconcilingComponent::ReconcilingComponent(std::shared_ptr<runshared::Context> context,
                                           std::string name, std::string what,
                                           std::shared_ptr<base::TimeSource> clock)
    : ComponentBase(std::move(context), name, name, EmptyState()),
      what_(std::move(what)),
      clock_(clock ? std::move(clock) : base::SystemClock()) {}

ReconcilingComponent::~ReconcilingComponent() {
  UnwatchSubscription(connectivity_);
  UnwatchSubscription(tunnel_);
  if (retry_timer_) retry_timer_->Stop();
}

base::Error ReconcilingComponent::StartFollowing(std::weak_ptr<ReconcilingComponent> self) {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return base::Error::New("connectivity service is unavailable");
  std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get();
  if (!tunnel) return base::Error::New("tunnel service is unavailable");

  auto [connectivity_id, connectivity_events] = connectivity->Subscribe(true);
  if (!connectivity_events->Recv()) {
    connectivity->Unsubscribe(connectivity_id);
    return base::Error::New("connectivity snapshot subscription closed before initial event");
  }
  connectivity_.id = connectivity_id;
  connectivity_.events = connectivity_events;
  auto [tunnel_id, tunnel_events] = tunnel->Subscribe(true);
  if (!tunnel_events->Recv()) {
    tunnel->Unsubscribe(tunnel_id);
    connectivity->Unsubscribe(connectivity_id);
    connectivity_.events = nullptr;
    return base::Error::New("tunnel snapshot subscription closed before initial event");
  }
  tunnel_.id = tunnel_id;
  tunnel_.events = tunnel_events;
  tunnel_subscription_active_ = true;
  self_ = std::move(self);
  WatchSubscription(self_, connectivity_, &ReconcilingComponent::ConnectivityDrained);
  WatchSubscription(self_, tunnel_, &ReconcilingComponent::TunnelDrained);
  ReconcileLatest();
  return {};
}

void ReconcilingComponent::StopFollowing() {
  StopRetry();
  tunnel_subscription_active_ = false;
  if (std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get();
      tunnel && tunnel_.events) {
    tunnel->Unsubscribe(tunnel_.id);
  }
  UnwatchSubscription(tunnel_);
  if (std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
      connectivity && connectivity_.events) {
    connectivity->Unsubscribe(connectivity_.id);
  }
  UnwatchSubscription(connectivity_);
}

runshared::TunnelSnapshot ReconcilingComponent::CurrentTunnel() const {
  if (tunnel_subscription_active_) {
    if (std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get()) {
      return tunnel->GetTunnelSnapshot();
    }
  }
  runshared::TunnelSnapshot down;
  down.state = std::string(runshared::kTunnelStateDown);
  return down;
}

void ReconcilingComponent::ReconcileLatest() {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return;
  if (Reconcile(connectivity->GetResolvedPolicySnapshot())) {
    ArmRetry();
  } else {
    StopRetry();
  }
}

void ReconcilingComponent::ConnectivityDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(connectivity_);
    return;
  }
  ReconcileLatest();
}

void ReconcilingComponent::TunnelDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(tunnel_);
    tunnel_subscription_active_ = false;
    log().Errorf(
        "Tunnel state subscription closed; clearing platform {} and waiting for component "
        "restart",
        what_);
  }
  ReconcileLatest();
}

void ReconcilingComponent::ArmRetry() {
  if (retry_timer_) return;
  const std::uint64_t generation = ++retry_generation_;
  std::weak_ptr<ReconcilingComponent> weak = self_;
  retry_timer_ = clock_->AfterFunc(kRetryDelay, [weak, generation] {
    std::shared_ptr<ReconcilingComponent> self = weak.lock();
    if (!self) return;
    self->Post([weak, generation] {
      std::shared_ptr<ReconcilingComponent> me = weak.lock();
      if (!me || me->retry_generation_ != generation || !me->retry_timer_) return;
      me->retry_timer_ = nullptr;
      me->ReconcileLatest();
    });
  });
}

void ReconcilingComponent::StopRetry() {
  if (retry_timer_) retry_timer_->Stop();
  retry_timer_ = nullptr;
  ++retry_generation_;
}

}  // namespace cv::component
