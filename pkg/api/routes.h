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
  profiles::ProfilesAPI* profiles = nullptr;
  usersettings::UserSettingsAPI* settings = nullptr;
  diagnostics::DiagnosticsService* diagnostics = nullptr;
  bool multi_user = false;
  // The sign-in routes, registered after "/health"; and the stream routes at their places.
  std::function<void(Router&)> sign_in_routes;
  Handler events, logs, profile_events;
};

// Registers the route table in its order; stream routes that are not set are left out.
void registerRouteTable(Router& api, const RouteDeps& deps);

// Agent and profile routes.
Handler handleAgentInfoGet(const RouteDeps& deps);
Handler handleAgentStatsGet(const RouteDeps& deps);
Handler handleUsedProfileGet(const RouteDeps& deps);
Handler handleUsedProfileUnusePost(const RouteDeps& deps);
Handler handleActiveProfileGet(const RouteDeps& deps);
Handler handleStandbyProfileGet(const RouteDeps& deps);
Handler handleResetPost(const RouteDeps& deps);
Handler handleProfilesGet(const RouteDeps& deps);
Handler handleProfileGet(const RouteDeps& deps);
Handler handleProfilePatch(const RouteDeps& deps);
Handler handleProfileDelete(const RouteDeps& deps);
Handler handleProfileUpPost(const RouteDeps& deps);
Handler handleProfileDownPost(const RouteDeps& deps);
Handler handleProfileUnregisterPost(const RouteDeps& deps);

// Node, connectivity-target, inventory and network routes.
Handler handleProfileNodesGet(const RouteDeps& deps);
Handler handleProfileNodeGet(const RouteDeps& deps);
Handler handleProfileNodePatch(const RouteDeps& deps);
Handler handleProfileNodeConnectivityTargetsPut(const RouteDeps& deps);
Handler handleProfileTargetInventoryDevicesGet(const RouteDeps& deps);
Handler handleProfileLocalNetworkInventoryDevicesGet(const RouteDeps& deps);
Handler handleProfileConnectivityTargetsGet(const RouteDeps& deps);
Handler handleProfileConnectivityTargetsPost(const RouteDeps& deps);
Handler handleProfileNetworksPost(const RouteDeps& deps);
Handler handleProfileNetworksDelete(const RouteDeps& deps);
Handler handleProfileNetworksDiscoveredGet(const RouteDeps& deps);
Handler handleProfileNetworksAttachedGet(const RouteDeps& deps);

// User settings and launch lifecycle routes.
Handler handleUserConfigGet(const RouteDeps& deps);
Handler handleUserConfigPatch(const RouteDeps& deps);
Handler handleUserLifecycleStartupPost(const RouteDeps& deps);
Handler handleUserLifecycleShutdownPost(const RouteDeps& deps);

// Diagnostic view routes.
Handler handleProfileSecurityPoliciesGet(const RouteDeps& deps);
Handler handleProfileSecurityRoutesGet(const RouteDeps& deps);
Handler handleProfileConntrackFlowsGet(const RouteDeps& deps);
Handler handleProfileFirewallRulesGet(const RouteDeps& deps);
Handler handleProfileNATRulesGet(const RouteDeps& deps);
Handler handleProfileRoutesGet(const RouteDeps& deps);
Handler handleProfileMasqueradingGet(const RouteDeps& deps);
Handler handleProfileDnsGet(const RouteDeps& deps);
Handler handleProfileDnsTracePost(const RouteDeps& deps);
Handler handleProfileDnsResolverGet(const RouteDeps& deps);
Handler handleProfileDnsCacheClearPost(const RouteDeps& deps);

// Diagnostics report and support submission.
Handler handleDiagnosticsGet(const RouteDeps& deps);
Handler handleDiagnosticsSupportPost(const RouteDeps& deps);

}  // namespace cv::api
