// The routing component "Routing": keeps the host's routes into the tunnel equal to the routing
// projection of the resolved policy while the tunnel is up, through the route manager, and
// clears them when it is not. It follows the connectivity and tunnel services, retries a failed
// reconciliation after 1 s, and serves the Routes diagnostics.
//
// Threads: the loop runs the lifecycle, every reconciliation and the retries
// (ReconcilingComponent); GetRoutes comes
// from the runtime's thread. table_mu_ is held across the route manager's calls (so the route
// manager's own lock always comes second); GetRoutes takes it only to copy the last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/platform/platrt/route_manager.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/reconciling_component.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component::routing {

inline constexpr base::Duration kClearRetryDelay = std::chrono::milliseconds(250);
inline constexpr int kClearAttempts = 3;

struct Dependencies {
  std::shared_ptr<platrt::Manager> routes;  // null: no route manager configured
  std::shared_ptr<base::TimeSource> clock;  // null: the system clock
};

class Component final : public ReconcilingComponent,
                        public runshared::RouteDiagnosticsService,
                        public std::enable_shared_from_this<Component> {
 public:
  // cv::component::Component.
  void Cleanup() override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;

  // runshared::RouteDiagnosticsService.
  base::Result<runshared::RoutesSnapshot> GetRoutes() override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, Dependencies deps);

  base::Error Reconcile(const connectivity::ResolvedPolicySnapshot& policy) override;
  base::Error ReconcilePlatformRouting(const std::vector<platrt::IncludedRoute>& projected,
                                       const runshared::TunnelSnapshot& tunnel);
  base::Error UpdateLocked(const std::vector<platrt::IncludedRoute>& projected,
                           const runshared::TunnelSnapshot& tunnel) REQUIRES(table_mu_);
  base::Error ActivateLocked(const std::vector<platrt::IncludedRoute>& projected,
                             const runshared::TunnelSnapshot& tunnel) REQUIRES(table_mu_);
  base::Error ReconcileWithoutTunnelLocked(const std::vector<platrt::IncludedRoute>& projected,
                                           const runshared::TunnelSnapshot& tunnel)
      REQUIRES(table_mu_);
  void MarkClearedLocked() REQUIRES(table_mu_);
  void LogRoutingReconcileSuccess(std::string_view word, const runshared::TunnelSnapshot& tunnel,
                                  std::size_t desired);
  base::Error ClearPlatformRoutingWithRetry(std::string_view reason);

  const std::shared_ptr<platrt::Manager> routes_;

  mutable base::SharedMutex table_mu_;
  std::string last_apply_error_ GUARDED_BY(table_mu_);
  std::vector<platrt::IncludedRoute> desired_included_routes_ GUARDED_BY(table_mu_);
  std::vector<platrt::IncludedRoute> reconciled_included_routes_ GUARDED_BY(table_mu_);
  std::uint64_t active_tunnel_generation_ GUARDED_BY(table_mu_) = 0;
  bool platform_tunnel_active_ GUARDED_BY(table_mu_) = false;
  bool platform_state_initialized_ GUARDED_BY(table_mu_) = false;
  bool platform_state_dirty_ GUARDED_BY(table_mu_) = false;
};

// The component over the process-wide route manager and the system clock.
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);
std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps);

// Registers "Routing" after "WG", "Connectivity" and "NodeCatalog".
base::Error Register(FactoryList& factories);

}  // namespace cv::component::routing
