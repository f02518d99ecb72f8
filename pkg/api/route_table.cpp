#include <utility>

#include "pkg/api/routes.h"

namespace cv::api {

void registerRouteTable(Router& api, const RouteDeps& deps) {
  // Handlers that call the profiles manager, the settings store or the diagnostics block.
  auto pooled = [&api](const char* method, const char* path, Handler handler) {
    api.Handle(method, path, std::move(handler), RouteKind::kPlain, RunsOn::kPool);
  };
  auto stream = [&api](const char* path, const Handler& handler) {
    if (handler) api.Handle("GET", path, handler, RouteKind::kPlain, RunsOn::kPool);
  };
  system::SystemAPI& sys = *deps.system;

  api.Handle("GET", "/health", handleHealth(sys), RouteKind::kHealth);
  if (deps.sign_in_routes) deps.sign_in_routes(api);
  api.Handle("GET", "/system/info", handleSystemInfoGet(sys));
  api.Handle("GET", "/system/config", handleSystemConfigGet(sys));
  api.Handle("PATCH", "/system/config", handleSystemConfigPatch(sys));
  pooled("GET", "/diagnostics", handleDiagnosticsGet(deps));
  pooled("POST", "/diagnostics/support", handleDiagnosticsSupportPost(deps));
  pooled("GET", "/user/config", handleUserConfigGet(deps));
  pooled("PATCH", "/user/config", handleUserConfigPatch(deps));
  pooled("POST", "/user/lifecycle/startup", handleUserLifecycleStartupPost(deps));
  pooled("POST", "/user/lifecycle/shutdown", handleUserLifecycleShutdownPost(deps));
  stream("/events", deps.events);
  stream("/logs", deps.logs);
  pooled("GET", "/agent/info", handleAgentInfoGet(deps));
  pooled("GET", "/agent/stats", handleAgentStatsGet(deps));
  pooled("GET", "/used-profile", handleUsedProfileGet(deps));
  pooled("POST", "/used-profile/unuse", handleUsedProfileUnusePost(deps));
  pooled("GET", "/active-profile", handleActiveProfileGet(deps));
  pooled("GET", "/standby-profile", handleStandbyProfileGet(deps));
  pooled("POST", "/reset", handleResetPost(deps));
  pooled("GET", "/profiles", handleProfilesGet(deps));
  pooled("GET", "/profiles/{id}", handleProfileGet(deps));
  pooled("PATCH", "/profiles/{id}", handleProfilePatch(deps));
  pooled("DELETE", "/profiles/{id}", handleProfileDelete(deps));
  pooled("POST", "/profiles/{id}/up", handleProfileUpPost(deps));
  pooled("POST", "/profiles/{id}/down", handleProfileDownPost(deps));
  pooled("POST", "/profiles/{id}/unregister", handleProfileUnregisterPost(deps));
  pooled("GET", "/profiles/{id}/nodes", handleProfileNodesGet(deps));
  pooled("GET", "/profiles/{id}/nodes/{serial}", handleProfileNodeGet(deps));
  pooled("PATCH", "/profiles/{id}/nodes/{serial}", handleProfileNodePatch(deps));
  pooled("PUT", "/profiles/{id}/nodes/{serial}/connectivity-targets",
         handleProfileNodeConnectivityTargetsPut(deps));
  pooled("GET", "/profiles/{id}/nodes/{serial}/connectivity-targets/{targetId}/devices",
         handleProfileTargetInventoryDevicesGet(deps));
  pooled("GET", "/profiles/{id}/network-inventory/devices",
         handleProfileLocalNetworkInventoryDevicesGet(deps));
  stream("/profiles/{id}/events", deps.profile_events);
  pooled("GET", "/profiles/{id}/security/policies", handleProfileSecurityPoliciesGet(deps));
  pooled("GET", "/profiles/{id}/security/routes", handleProfileSecurityRoutesGet(deps));
  pooled("GET", "/profiles/{id}/conntrack/flows", handleProfileConntrackFlowsGet(deps));
  pooled("GET", "/profiles/{id}/firewall/rules", handleProfileFirewallRulesGet(deps));
  pooled("GET", "/profiles/{id}/nat/rules", handleProfileNATRulesGet(deps));
  pooled("GET", "/profiles/{id}/routes", handleProfileRoutesGet(deps));
  pooled("GET", "/profiles/{id}/masquerading", handleProfileMasqueradingGet(deps));
  pooled("GET", "/profiles/{id}/dns", handleProfileDnsGet(deps));
  pooled("POST", "/profiles/{id}/dns/trace", handleProfileDnsTracePost(deps));
  pooled("GET", "/profiles/{id}/dns/resolvers/{selector}", handleProfileDnsResolverGet(deps));
  pooled("POST", "/profiles/{id}/dns/cache/clear", handleProfileDnsCacheClearPost(deps));
  pooled("GET", "/profiles/{id}/connectivity-targets", handleProfileConnectivityTargetsGet(deps));
  pooled("POST", "/profiles/{id}/connectivity-targets", handleProfileConnectivityTargetsPost(deps));
  pooled("POST", "/profiles/{profileId}/networks", handleProfileNetworksPost(deps));
  pooled("DELETE", "/profiles/{profileId}/networks/{networkId}", handleProfileNetworksDelete(deps));
  pooled("GET", "/profiles/{profileId}/networks/discovered",
         handleProfileNetworksDiscoveredGet(deps));
  pooled("GET", "/profiles/{profileId}/networks/attached", handleProfileNetworksAttachedGet(deps));
}

}  // namespace cv::api
