#include <utility>

#include "pkg/api/routes.h"

namespace cv::api {

void RegisterRouteTable(Router& api, const RouteDeps& deps) {
  // Handlers that call the profiles manager, the settings store or the diagnostics block.
  auto pooled = [&api](const char* method, const char* path, Handler handler) {
    api.Handle(method, path, std::move(handler), RouteKind::kPlain, RunsOn::kPool);
  };
  auto stream = [&api](const char* path, const Handler& handler) {
    if (handler) api.Handle("GET", path, handler, RouteKind::kPlain, RunsOn::kPool);
  };
  system::SystemAPI& sys = *deps.system;

  api.Handle("GET", "/health", HandleHealth(sys), RouteKind::kHealth);
  if (deps.sign_in_routes) deps.sign_in_routes(api);
  api.Handle("GET", "/system/info", HandleSystemInfoGet(sys));
  api.Handle("GET", "/system/config", HandleSystemConfigGet(sys));
  api.Handle("PATCH", "/system/config", HandleSystemConfigPatch(sys));
  pooled("GET", "/diagnostics", HandleDiagnosticsGet(deps));
  pooled("POST", "/diagnostics/support", HandleDiagnosticsSupportPost(deps));
  pooled("GET", "/user/config", HandleUserConfigGet(deps));
  pooled("PATCH", "/user/config", HandleUserConfigPatch(deps));
  pooled("POST", "/user/lifecycle/startup", HandleUserLifecycleStartupPost(deps));
  pooled("POST", "/user/lifecycle/shutdown", HandleUserLifecycleShutdownPost(deps));
  stream("/events", deps.events);
  stream("/logs", deps.logs);
  pooled("GET", "/agent/info", HandleAgentInfoGet(deps));
  pooled("GET", "/agent/stats", HandleAgentStatsGet(deps));
  pooled("GET", "/used-profile", HandleUsedProfileGet(deps));
  pooled("POST", "/used-profile/unuse", HandleUsedProfileUnusePost(deps));
  pooled("GET", "/active-profile", HandleActiveProfileGet(deps));
  pooled("GET", "/standby-profile", HandleStandbyProfileGet(deps));
  pooled("POST", "/reset", HandleResetPost(deps));
  pooled("GET", "/profiles", HandleProfilesGet(deps));
  pooled("GET", "/profiles/{id}", HandleProfileGet(deps));
  pooled("PATCH", "/profiles/{id}", HandleProfilePatch(deps));
  pooled("DELETE", "/profiles/{id}", HandleProfileDelete(deps));
  pooled("POST", "/profiles/{id}/up", HandleProfileUpPost(deps));
  pooled("POST", "/profiles/{id}/down", HandleProfileDownPost(deps));
  pooled("POST", "/profiles/{id}/unregister", HandleProfileUnregisterPost(deps));
  pooled("GET", "/profiles/{id}/nodes", HandleProfileNodesGet(deps));
  pooled("GET", "/profiles/{id}/nodes/{serial}", HandleProfileNodeGet(deps));
  pooled("PATCH", "/profiles/{id}/nodes/{serial}", HandleProfileNodePatch(deps));
  pooled("PUT", "/profiles/{id}/nodes/{serial}/connectivity-targets",
         HandleProfileNodeConnectivityTargetsPut(deps));
  pooled("GET", "/profiles/{id}/nodes/{serial}/connectivity-targets/{targetId}/devices",
         HandleProfileTargetInventoryDevicesGet(deps));
  pooled("GET", "/profiles/{id}/network-inventory/devices",
         HandleProfileLocalNetworkInventoryDevicesGet(deps));
  stream("/profiles/{id}/events", deps.profile_events);
  pooled("GET", "/profiles/{id}/security/policies", HandleProfileSecurityPoliciesGet(deps));
  pooled("GET", "/profiles/{id}/security/routes", HandleProfileSecurityRoutesGet(deps));
  pooled("GET", "/profiles/{id}/conntrack/flows", HandleProfileConntrackFlowsGet(deps));
  pooled("GET", "/profiles/{id}/firewall/rules", HandleProfileFirewallRulesGet(deps));
  pooled("GET", "/profiles/{id}/nat/rules", HandleProfileNATRulesGet(deps));
  pooled("GET", "/profiles/{id}/routes", HandleProfileRoutesGet(deps));
  pooled("GET", "/profiles/{id}/masquerading", HandleProfileMasqueradingGet(deps));
  pooled("GET", "/profiles/{id}/dns", HandleProfileDNSGet(deps));
  pooled("POST", "/profiles/{id}/dns/trace", HandleProfileDNSTracePost(deps));
  pooled("GET", "/profiles/{id}/dns/resolvers/{selector}", HandleProfileDNSResolverGet(deps));
  pooled("POST", "/profiles/{id}/dns/cache/clear", HandleProfileDNSCacheClearPost(deps));
  pooled("GET", "/profiles/{id}/connectivity-targets", HandleProfileConnectivityTargetsGet(deps));
  pooled("POST", "/profiles/{id}/connectivity-targets", HandleProfileConnectivityTargetsPost(deps));
  pooled("POST", "/profiles/{profileId}/networks", HandleProfileNetworksPost(deps));
  pooled("DELETE", "/profiles/{profileId}/networks/{networkId}", HandleProfileNetworksDelete(deps));
  pooled("GET", "/profiles/{profileId}/networks/discovered",
         HandleProfileNetworksDiscoveredGet(deps));
  pooled("GET", "/profiles/{profileId}/networks/attached", HandleProfileNetworksAttachedGet(deps));
}

}  // namespace cv::api
