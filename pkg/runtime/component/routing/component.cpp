#include "pkg/runtime/component/routing/component.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "logging/level.h"
#include "pkg/platform/platform.h"
#include "pkg/runtime/component/routing/projection.h"
#include "pkg/runtime/runshared/diagnostics/route_diagnostics.h"
#include "pkg/runtime/runshared/services/errors.h"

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
    : ReconcilingComponent(std::move(context), "Routing", "routing", std::move(deps.clock)),
      routes_(std::move(deps.routes)) {}

base::Error Component::Setup() {
  context().diagnostics.routes.Fill(shared_from_this());
  return {};
}

void Component::Cleanup() {
  if (std::shared_ptr<Component> self = weak_from_this().lock()) {
    context().diagnostics.routes.ClearIfMine(self);
  }
}

base::Error Component::Start() { return StartFollowing(weak_from_this()); }

void Component::Stop() {
  StopFollowing();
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

base::Error Component::Reconcile(const connectivity::ResolvedPolicySnapshot& policy) {
  const std::vector<IncludedRoute> projected =
      BuildPlatformIncludedRoutesFromSnapshot(log(), policy);
  const TunnelSnapshot tunnel = CurrentTunnel();
  base::Error err = ReconcilePlatformRouting(projected, tunnel);
  if (!err) {
    base::MutexLock lock(table_mu_);
    last_apply_error_.clear();
    return {};
  }
  const platrt::RoutesSnapshot applied = routes_ ? routes_->GetRoutes() : platrt::RoutesSnapshot{};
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
  return err;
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
      base::SleepOn(clock(), base::Background(), kClearRetryDelay);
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
