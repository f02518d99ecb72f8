#include "pkg/runtime/component/routing/component.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "logging/level.h"
#include "pkg/platform/platform.h"
#include "pkg/runtime/component/routing/projection.h"
#include "pkg/runtime/runshared/errors.h"
#include "pkg/runtime/runshared/route_diagnostics.h"

namespace cv::component::routing {
namespace {

using platrt::IncludedRoute;
using runshared::TunnelSnapshot;

bool TunnelUsable(const TunnelSnapshot& tunnel) {
  return tunnel.state == runshared::kTunnelStateUp && !tunnel.interface_name.empty() &&
         tunnel.address.IsValid();
}

bool SameRouteSet(std::vector<IncludedRoute> a, std::vector<IncludedRoute> b) {
  const auto less = [](const IncludedRoute& x, const IncludedRoute& y) {
    if (int c = x.destination.Compare(y.destination); c != 0) return c < 0;
    return x.next_hop.Compare(y.next_hop) < 0;
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

}  // namespace

Component::Component(std::shared_ptr<runshared::Context> context, Dependencies deps)
    : ComponentBase(std::move(context), "Routing", "Routing", EmptyState()),
      routes_(std::move(deps.routes)),
      clock_(deps.clock ? std::move(deps.clock) : base::SystemClock()) {}

Component::~Component() {
  UnwatchSubscription(connectivity_);
  UnwatchSubscription(tunnel_);
  if (retry_timer_) retry_timer_->Stop();
}

base::Error Component::Setup() {
  context().diagnostics.routes.Fill(shared_from_this());
  return {};
}

void Component::Cleanup() {
  if (std::shared_ptr<Component> self = weak_from_this().lock()) {
    context().diagnostics.routes.ClearIfMine(self);
  }
}

base::Error Component::Start() {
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
  const std::weak_ptr<Component> self = weak_from_this();
  WatchSubscription(self, connectivity_, &Component::ConnectivityDrained);
  WatchSubscription(self, tunnel_, &Component::TunnelDrained);
  ReconcileLatestRoutingSnapshot();
  return {};
}

void Component::Stop() {
  StopProjectionRetry();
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
  // Logged inside; the component forgets its state whatever the host kept.
  ClearPlatformRoutingWithRetry("stopping routing component").IgnoreError();
  base::MutexLock lock(table_mu_);
  desired_included_routes_.clear();
  reconciled_included_routes_.clear();
  active_tunnel_generation_ = 0;
  platform_tunnel_active_ = false;
  platform_state_initialized_ = false;
  platform_state_dirty_ = false;
  last_apply_error_.clear();
}

void Component::ConnectivityDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(connectivity_);
    return;
  }
  ReconcileLatestRoutingSnapshot();
}

void Component::TunnelDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(tunnel_);
    tunnel_subscription_active_ = false;
    log().Errorf(
        "Tunnel state subscription closed; clearing platform routing and waiting for component "
        "restart");
  }
  ReconcileLatestRoutingSnapshot();
}

TunnelSnapshot Component::CurrentTunnel() const {
  if (tunnel_subscription_active_) {
    if (std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get()) {
      return tunnel->GetTunnelSnapshot();
    }
  }
  TunnelSnapshot down;
  down.state = std::string(runshared::kTunnelStateDown);
  return down;
}

void Component::ReconcileLatestRoutingSnapshot() {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return;
  const std::vector<IncludedRoute> projected =
      BuildPlatformIncludedRoutesFromSnapshot(log(), connectivity->GetResolvedPolicySnapshot());
  const TunnelSnapshot tunnel = CurrentTunnel();
  if (base::Error err = ReconcilePlatformRouting(projected, tunnel); !err) {
    {
      base::MutexLock lock(table_mu_);
      last_apply_error_.clear();
    }
    StopProjectionRetry();
  } else {
    const platrt::RoutesSnapshot applied =
        routes_ ? routes_->GetRoutes() : platrt::RoutesSnapshot{};
    log().Errorf(
        "Routing reconciliation failed: tunnel_state={} generation={} interface={} address={} "
        "desired_included={} applied_included={} applied_excluded={} error={}; retrying in {}",
        tunnel.state, tunnel.generation, base::Quote(tunnel.interface_name), tunnel.address,
        projected.size(), applied.included.size(), applied.excluded.size(), err,
        base::FormatDuration(kRetryDelay));
    {
      base::MutexLock lock(table_mu_);
      last_apply_error_ = err.Message();
    }
    ArmRetry();
  }
}

base::Error Component::ReconcilePlatformRouting(const std::vector<IncludedRoute>& projected,
                                                const TunnelSnapshot& tunnel) {
  base::MutexLock lock(table_mu_);
  desired_included_routes_ = projected;
  if (!routes_) return base::Error::New("no platform routing manager configured");
  if (!TunnelUsable(tunnel)) return ReconcileWithoutTunnelLocked(projected, tunnel);
  if (platform_tunnel_active_ && active_tunnel_generation_ == tunnel.generation) {
    return UpdateLocked(projected, tunnel);
  }
  return ActivateLocked(projected, tunnel);
}

base::Error Component::UpdateLocked(const std::vector<IncludedRoute>& projected,
                                    const TunnelSnapshot& tunnel) {
  // A failed call may have left part of its list on the host: while dirty, even a projection
  // equal to the last applied list is handed over again.
  if (!platform_state_dirty_ && SameRouteSet(projected, reconciled_included_routes_)) return {};
  LogIncludedRoutes(log(), logging::kTraceLevel, "Desired routing table", projected);
  if (base::Error err = routes_->SetIncludedRoutes(base::Background(), projected)) {
    platform_state_dirty_ = true;
    return base::Errorf("update included routes on active tunnel: {}", err);
  }
  reconciled_included_routes_ = projected;
  platform_state_dirty_ = false;
  LogRoutingReconcileSuccess("Updated", tunnel, projected.size());
  return {};
}

void Component::MarkClearedLocked() {
  platform_tunnel_active_ = false;
  platform_state_initialized_ = true;
  platform_state_dirty_ = false;
  reconciled_included_routes_.clear();
  active_tunnel_generation_ = 0;
}

base::Error Component::ActivateLocked(const std::vector<IncludedRoute>& projected,
                                      const TunnelSnapshot& tunnel) {
  log().Debugf(
      "Activating platform routing: generation={} interface={} address={} desired_included={}",
      tunnel.generation, base::Quote(tunnel.interface_name), tunnel.address, projected.size());
  if (base::Error err = routes_->ClearActiveTunnel(base::Background())) {
    platform_state_dirty_ = true;
    return base::Errorf("clear stale routing manager state before activation: {}", err);
  }
  MarkClearedLocked();
  LogIncludedRoutes(log(), logging::kTraceLevel, "Staged routing table", projected);
  if (base::Error err = routes_->SetIncludedRoutes(base::Background(), projected)) {
    return base::Errorf("stage included routes before activation: {}", err);
  }
  platform_state_dirty_ = true;
  if (base::Error err =
          routes_->SetActiveTunnel(base::Background(), tunnel.interface_name, tunnel.address)) {
    return base::Errorf("activate routing manager: {}", err);
  }
  platform_tunnel_active_ = true;
  platform_state_dirty_ = false;
  active_tunnel_generation_ = tunnel.generation;
  reconciled_included_routes_ = projected;
  LogRoutingReconcileSuccess("Activated", tunnel, projected.size());
  return {};
}

base::Error Component::ReconcileWithoutTunnelLocked(const std::vector<IncludedRoute>& projected,
                                                    const TunnelSnapshot& tunnel) {
  if (!platform_state_initialized_ || platform_tunnel_active_ || platform_state_dirty_) {
    const platrt::RoutesSnapshot before = routes_->GetRoutes();
    if (base::Error err = routes_->ClearActiveTunnel(base::Background())) {
      platform_state_dirty_ = true;
      return base::Errorf("clear routing manager for non-operational tunnel: {}", err);
    }
    if (!before.included.empty() || !before.excluded.empty()) {
      log().Debugf(
          "Cleared platform routing: tunnel_state={} generation={} included={} excluded={}",
          tunnel.state, tunnel.generation, before.included.size(), before.excluded.size());
    }
  }
  MarkClearedLocked();
  if (!projected.empty()) {
    log().Debugf(
        "Deferring {} included route(s): tunnel_state={} generation={} interface={} address={}",
        projected.size(), tunnel.state, tunnel.generation, base::Quote(tunnel.interface_name),
        tunnel.address);
  }
  return {};
}

void Component::LogRoutingReconcileSuccess(std::string_view word, const TunnelSnapshot& tunnel,
                                           std::size_t desired) {
  const platrt::RoutesSnapshot applied = routes_->GetRoutes();
  log().Debugf(
      "{} platform routing: generation={} interface={} desired_included={} applied_included={} "
      "applied_excluded={}",
      word, tunnel.generation, base::Quote(tunnel.interface_name), desired, applied.included.size(),
      applied.excluded.size());
  if (applied.included.size() < desired) {
    log().Infof(
        "Platform routing applied fewer included routes than desired: generation={} desired={} "
        "applied={}; check local-network suppression logs",
        tunnel.generation, desired, applied.included.size());
  }
}

void Component::ArmRetry() {
  if (retry_timer_) return;  // a pending retry is neither restarted nor moved
  const std::uint64_t generation = ++retry_generation_;
  std::weak_ptr<Component> weak = weak_from_this();
  retry_timer_ = clock_->AfterFunc(kRetryDelay, [weak, generation] {
    std::shared_ptr<Component> self = weak.lock();
    if (!self) return;
    self->Post([weak, generation] {
      std::shared_ptr<Component> me = weak.lock();
      if (!me || me->retry_generation_ != generation || !me->retry_timer_) return;
      me->retry_timer_ = nullptr;
      me->ReconcileLatestRoutingSnapshot();
    });
  });
}

void Component::StopProjectionRetry() {
  if (retry_timer_) retry_timer_->Stop();
  retry_timer_ = nullptr;
  ++retry_generation_;
}

base::Error Component::ClearPlatformRoutingWithRetry(std::string_view reason) {
  if (!routes_) return {};
  base::Error err;
  for (int attempt = 1; attempt <= kClearAttempts; ++attempt) {
    err = routes_->ClearActiveTunnel(base::Background());
    if (!err) err = routes_->SetIncludedRoutes(base::Background(), {});
    if (!err) {
      if (attempt > 1) {
        log().Debugf("Cleared platform routing after {} attempt(s) ({})", attempt, reason);
      }
      return {};
    }
    if (attempt < kClearAttempts) {
      log().Warnf("Failed to clear platform routing ({}, attempt {}/{}): {}; retrying in {}",
                  reason, attempt, kClearAttempts, err, base::FormatDuration(kClearRetryDelay));
      base::SleepOn(*clock_, base::Background(), kClearRetryDelay);
    }
  }
  log().Errorf("Failed to clear platform routing ({}) after {} attempt(s): {}", reason,
               kClearAttempts, err);
  return err;
}

base::Result<runshared::RoutesSnapshot> Component::GetRoutes() {
  if (!routes_) return runshared::ErrDiagnosticsUnavailable;
  connectivity::ResolvedPolicySnapshot policy;
  if (auto connectivity = context().connectivity.Get()) {
    policy = connectivity->GetResolvedPolicySnapshot();
  }
  runshared::NodeCatalogSnapshot catalog;
  if (auto node_catalog = context().node_catalog.Get()) catalog = node_catalog->Snapshot();
  std::string last_error;
  {
    base::ReaderLock lock(table_mu_);
    last_error = last_apply_error_;
  }
  return runshared::BuildRoutesSnapshot(routes_->GetRoutes(), catalog, policy, last_error);
}

std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps) {
  return MakeComponent<Component>(std::move(context), std::move(deps));
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return NewComponentWith(std::move(context), {platform::RouteManager(), nullptr});
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("Routing", {"WG", "Connectivity", "NodeCatalog"},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::routing
