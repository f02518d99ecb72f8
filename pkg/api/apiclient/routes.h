// The route table of the client: each route method's request, and the one way to build it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "pkg/api/apiclient/client_state.h"

namespace cv::apiclient {

struct Route {
  std::string_view method;
  std::string_view path;  // "{}" for each path variable, in order
  Limit limit = Limit::kDefault;
  bool raw_transport_error = false;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// The call of route: each variable escaped as one path segment, each query value as a
// component.
Call MakeCall(const Route& route, std::initializer_list<std::string_view> variables,
              const Query& query = {}, std::optional<base::Json> body = std::nullopt);

namespace routes {
inline constexpr Route kGetHealth{"GET", "/health"};
inline constexpr Route kGetSystemInfo{"GET", "/system/info"};
inline constexpr Route kGetSystemConfig{"GET", "/system/config"};
inline constexpr Route kUpdateSystemConfig{"PATCH", "/system/config"};
inline constexpr Route kGetDiagnostics{"GET", "/diagnostics"};
inline constexpr Route kSendSupportDiagnostics{"POST", "/diagnostics/support", Limit::kSupport};
inline constexpr Route kGetUserConfig{"GET", "/user/config"};
inline constexpr Route kUpdateUserConfig{"PATCH", "/user/config"};
inline constexpr Route kRunUserStartupLifecycle{"POST", "/user/lifecycle/startup"};
inline constexpr Route kRunUserShutdownLifecycle{"POST", "/user/lifecycle/shutdown"};
inline constexpr Route kGetAgentInfo{"GET", "/agent/info"};
inline constexpr Route kGetAgentStats{"GET", "/agent/stats"};

inline constexpr Route kListProfiles{"GET", "/profiles"};
inline constexpr Route kGetProfile{"GET", "/profiles/{}"};
inline constexpr Route kUpdateProfile{"PATCH", "/profiles/{}"};
inline constexpr Route kDeleteProfile{"DELETE", "/profiles/{}", Limit::kLifecycle};
inline constexpr Route kReset{"POST", "/reset", Limit::kLifecycle};
inline constexpr Route kGetUsedProfile{"GET", "/used-profile", Limit::kDefault, true};
inline constexpr Route kGetStandbyProfile{"GET", "/standby-profile", Limit::kDefault, true};
inline constexpr Route kClearUsedProfile{"POST", "/used-profile/unuse", Limit::kDefault, true};
inline constexpr Route kGetActiveProfile{"GET", "/active-profile", Limit::kDefault, true};
inline constexpr Route kUnregisterProfile{"POST", "/profiles/{}/unregister", Limit::kLifecycle,
                                          true};
inline constexpr Route kActivateProfile{"POST", "/profiles/{}/up", Limit::kLifecycle, true};
inline constexpr Route kDeactivateProfile{"POST", "/profiles/{}/down", Limit::kLifecycle, true};

inline constexpr Route kGetProfileNodes{"GET", "/profiles/{}/nodes"};
inline constexpr Route kGetProfileNode{"GET", "/profiles/{}/nodes/{}"};
inline constexpr Route kUpdateProfileNode{"PATCH", "/profiles/{}/nodes/{}"};
inline constexpr Route kReplaceNodeTargets{"PUT", "/profiles/{}/nodes/{}/connectivity-targets"};
inline constexpr Route kGetConnectivityTargets{"GET", "/profiles/{}/connectivity-targets"};
inline constexpr Route kSetConnectivityTargets{"POST", "/profiles/{}/connectivity-targets"};
inline constexpr Route kTargetInventoryDevices{
    "GET", "/profiles/{}/nodes/{}/connectivity-targets/{}/devices"};
inline constexpr Route kLocalInventoryDevices{"GET", "/profiles/{}/network-inventory/devices"};

inline constexpr Route kAttachProfileNetwork{"POST", "/profiles/{}/networks"};
inline constexpr Route kDetachProfileNetwork{"DELETE", "/profiles/{}/networks/{}"};
inline constexpr Route kDiscoveredNetworks{"GET", "/profiles/{}/networks/discovered",
                                           Limit::kDefault, true};
inline constexpr Route kAttachedNetworks{"GET", "/profiles/{}/networks/attached", Limit::kDefault,
                                         true};

inline constexpr Route kSecurityPolicies{"GET", "/profiles/{}/security/policies"};
inline constexpr Route kSecurityRoutes{"GET", "/profiles/{}/security/routes"};
inline constexpr Route kConntrackFlows{"GET", "/profiles/{}/conntrack/flows"};
inline constexpr Route kFirewallRules{"GET", "/profiles/{}/firewall/rules"};
inline constexpr Route kNATRules{"GET", "/profiles/{}/nat/rules"};
inline constexpr Route kRoutes{"GET", "/profiles/{}/routes"};
inline constexpr Route kMasquerading{"GET", "/profiles/{}/masquerading"};
inline constexpr Route kDNS{"GET", "/profiles/{}/dns"};
inline constexpr Route kDNSResolver{"GET", "/profiles/{}/dns/resolvers/{}"};
inline constexpr Route kTraceDNS{"POST", "/profiles/{}/dns/trace"};
inline constexpr Route kClearDNSCache{"POST", "/profiles/{}/dns/cache/clear"};
}  // namespace routes

}  // namespace cv::apiclient
