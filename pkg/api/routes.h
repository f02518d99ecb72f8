// The route table of the API router and the handlers of the system, profile, node, settings,
// diagnostic view and diagnostics report routes. Handlers are thin: they read the path, query
// and body, make one call with the request's context (which carries the caller's subject in
// multi-user mode) and answer with the envelopes. The system routes run on the executor, the
// others block and run on the handler pool.
#pragma once

#include <functional>

#include "pkg/api/handlers.h"
#include "pkg/api/router.h"
#include "pkg/diagnostics/service.h"
#include "pkg/profiles/profiles_api.h"
#include "pkg/system/system.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::api {

// What the handlers call; set once when the server is built.
struct RouteDeps {
  system::SystemAPI* system = nullptr;
  profiles::ProfilesFaces profiles;
  usersettings::UserSettingsAPI* settings = nullptr;
  diagnostics::DiagnosticsService* diagnostics = nullptr;
  bool multi_user = false;
  // The sign-in routes, registered after "/health"; and the stream routes at their places.
  std::function<void(Router&)> sign_in_routes;
  Handler events, logs, profile_events;
};

// Registers the route table in its order; stream routes that are not set are left out.
void RegisterRouteTable(Router& api, const RouteDeps& deps);

// Agent and profile routes.
Handler HandleAgentInfoGet(const RouteDeps& deps);
Handler HandleAgentStatsGet(const RouteDeps& deps);
Handler HandleUsedProfileGet(const RouteDeps& deps);
Handler HandleUsedProfileUnusePost(const RouteDeps& deps);
Handler HandleActiveProfileGet(const RouteDeps& deps);
Handler HandleStandbyProfileGet(const RouteDeps& deps);
Handler HandleResetPost(const RouteDeps& deps);
Handler HandleProfilesGet(const RouteDeps& deps);
Handler HandleProfileGet(const RouteDeps& deps);
Handler HandleProfilePatch(const RouteDeps& deps);
Handler HandleProfileDelete(const RouteDeps& deps);
Handler HandleProfileUpPost(const RouteDeps& deps);
Handler HandleProfileDownPost(const RouteDeps& deps);
Handler HandleProfileUnregisterPost(const RouteDeps& deps);

// Node, connectivity-target, inventory and network routes.
Handler HandleProfileNodesGet(const RouteDeps& deps);
Handler HandleProfileNodeGet(const RouteDeps& deps);
Handler HandleProfileNodePatch(const RouteDeps& deps);
Handler HandleProfileNodeConnectivityTargetsPut(const RouteDeps& deps);
Handler HandleProfileTargetInventoryDevicesGet(const RouteDeps& deps);
Handler HandleProfileLocalNetworkInventoryDevicesGet(const RouteDeps& deps);
Handler HandleProfileConnectivityTargetsGet(const RouteDeps& deps);
Handler HandleProfileConnectivityTargetsPost(const RouteDeps& deps);
Handler HandleProfileNetworksPost(const RouteDeps& deps);
Handler HandleProfileNetworksDelete(const RouteDeps& deps);
Handler HandleProfileNetworksDiscoveredGet(const RouteDeps& deps);
Handler HandleProfileNetworksAttachedGet(const RouteDeps& deps);

// User settings and launch lifecycle routes.
Handler HandleUserConfigGet(const RouteDeps& deps);
Handler HandleUserConfigPatch(const RouteDeps& deps);
Handler HandleUserLifecycleStartupPost(const RouteDeps& deps);
Handler HandleUserLifecycleShutdownPost(const RouteDeps& deps);

// Diagnostic view routes.
Handler HandleProfileSecurityPoliciesGet(const RouteDeps& deps);
Handler HandleProfileSecurityRoutesGet(const RouteDeps& deps);
Handler HandleProfileConntrackFlowsGet(const RouteDeps& deps);
Handler HandleProfileFirewallRulesGet(const RouteDeps& deps);
Handler HandleProfileNATRulesGet(const RouteDeps& deps);
Handler HandleProfileRoutesGet(const RouteDeps& deps);
Handler HandleProfileMasqueradingGet(const RouteDeps& deps);
Handler HandleProfileDNSGet(const RouteDeps& deps);
Handler HandleProfileDNSTracePost(const RouteDeps& deps);
Handler HandleProfileDNSResolverGet(const RouteDeps& deps);
Handler HandleProfileDNSCacheClearPost(const RouteDeps& deps);

// Diagnostics report and support submission.
Handler HandleDiagnosticsGet(const RouteDeps& deps);
Handler HandleDiagnosticsSupportPost(const RouteDeps& deps);

}  // namespace cv::api
