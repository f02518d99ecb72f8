// The route methods: each is one row of the route table run through the one generic call.
#include "pkg/api/apiclient/client.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <utility>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/api/apiclient/client_state.h"
#include "pkg/api/apiclient/routes.h"
#include "pkg/api/errors.h"
#include "pkg/api/support_request.h"

namespace cv::apiclient {
namespace {

// What a query name or value keeps as it is: the unreserved characters and the few others that a
// query takes literally. A blank, "%", and every character that separates or means a blank there
// ("&", "=", ";", "+", "#") is escaped.
constexpr boost::urls::grammar::lut_chars kQueryComponentChars =
    boost::urls::unreserved_chars + ":@/";

// Bodies that belong to the API alone.
struct UpdateNode {
  std::optional<bool> is_favorite;
};
template <class V>
void Fields(V& v, base::RecordOf<UpdateNode> auto& r) {
  v.Optional("isFavorite", r.is_favorite);
}
CV_DEFINE_TO_JSON(UpdateNode)

struct DNSCacheClear {
  std::string selector;
  std::string type;
};
template <class V>
void Fields(V& v, base::RecordOf<DNSCacheClear> auto& r) {
  v.Field("selector", r.selector);
  v.Field("type", r.type);
}
CV_DEFINE_TO_JSON(DNSCacheClear)

}  // namespace

namespace client_detail {

// The lifecycle answer as read here: the server's record is written only.
struct LifecycleAnswer {
  std::string mode;
  std::string action;
  std::optional<profshared::Profile> profile;
};
template <class V>
void Fields(V& v, base::RecordOf<LifecycleAnswer> auto& r) {
  v.Field("mode", r.mode);
  v.Field("action", r.action);
  v.Optional("profile", r.profile);
}
CV_DEFINE_JSON(LifecycleAnswer)

}  // namespace client_detail

namespace {

using client_detail::LifecycleAnswer;

template <class T>
base::Result<T> Data(ClientState& state, const base::Context& ctx, const Route& route,
                     std::initializer_list<std::string_view> variables = {},
                     const Query& query = {}, std::optional<base::Json> body = std::nullopt) {
  return state.CallData<T>(ctx, MakeCall(route, variables, query, std::move(body)),
                           route.raw_transport_error);
}

base::Error Status(ClientState& state, const base::Context& ctx, const Route& route,
                   std::initializer_list<std::string_view> variables = {}, const Query& query = {},
                   std::optional<base::Json> body = std::nullopt) {
  return state.CallStatus(ctx, MakeCall(route, variables, query, std::move(body)),
                          route.raw_transport_error);
}

base::Result<api::UserLifecycleResult> Lifecycle(ClientState& state, const base::Context& ctx,
                                                 const Route& route) {
  base::Result<LifecycleAnswer> answer = Data<LifecycleAnswer>(state, ctx, route);
  if (!answer.ok()) return answer.error();
  return api::UserLifecycleResult{std::move(answer->mode), std::move(answer->action),
                                  std::move(answer->profile)};
}

using Profile = profshared::Profile;

}  // namespace

Call MakeCall(const Route& route, std::initializer_list<std::string_view> variables,
              const Query& query, std::optional<base::Json> body) {
  std::string path;
  auto next = variables.begin();
  for (std::size_t i = 0; i < route.path.size(); ++i) {
    if (route.path.compare(i, 2, "{}") == 0 && next != variables.end()) {
      path += boost::urls::encode(*next++, boost::urls::unreserved_chars);
      ++i;
    } else {
      path += route.path[i];
    }
  }
  for (auto it = query.begin(); it != query.end(); ++it) {
    path += it == query.begin() ? "?" : "&";
    path += boost::urls::encode(it->first, kQueryComponentChars);
    path += "=";
    path += boost::urls::encode(it->second, kQueryComponentChars);
  }
  Call call{std::string(route.method), std::move(path), std::move(body), route.limit};
  return call;
}

base::Result<sysshared::Health> Client::GetHealth(const base::Context& ctx) {
  return Data<sysshared::Health>(*state_, ctx, routes::kGetHealth);
}
base::Result<sysshared::SystemInfo> Client::GetSystemInfo(const base::Context& ctx) {
  return Data<sysshared::SystemInfo>(*state_, ctx, routes::kGetSystemInfo);
}
base::Result<sysshared::SystemConfig> Client::GetSystemConfig(const base::Context& ctx) {
  return Data<sysshared::SystemConfig>(*state_, ctx, routes::kGetSystemConfig);
}
base::Result<sysshared::SystemConfig> Client::UpdateSystemConfig(
    const base::Context& ctx, const sysshared::UpdateSystemConfig& update) {
  return Data<sysshared::SystemConfig>(*state_, ctx, routes::kUpdateSystemConfig, {}, {},
                                       base::Json(update));
}
base::Result<base::Json> Client::GetDiagnostics(const base::Context& ctx) {
  return Data<base::Json>(*state_, ctx, routes::kGetDiagnostics);
}
base::Result<runshared::SupportSubmission> Client::SendSupportDiagnostics(
    const base::Context& ctx, const std::string& title, const std::string& customer_email,
    const std::string& text) {
  return Data<runshared::SupportSubmission>(
      *state_, ctx, routes::kSendSupportDiagnostics, {}, {},
      base::Json(api::SupportDiagnosticsRequest{title, customer_email, text}));
}
base::Result<usersettings::Settings> Client::GetUserConfig(const base::Context& ctx) {
  return Data<usersettings::Settings>(*state_, ctx, routes::kGetUserConfig);
}
base::Result<usersettings::Settings> Client::UpdateUserConfig(
    const base::Context& ctx, const usersettings::UpdateSettings& update) {
  return Data<usersettings::Settings>(*state_, ctx, routes::kUpdateUserConfig, {}, {},
                                      base::Json(update));
}
base::Result<api::UserLifecycleResult> Client::RunUserStartupLifecycle(const base::Context& ctx) {
  return Lifecycle(*state_, ctx, routes::kRunUserStartupLifecycle);
}
base::Result<api::UserLifecycleResult> Client::RunUserShutdownLifecycle(const base::Context& ctx) {
  return Lifecycle(*state_, ctx, routes::kRunUserShutdownLifecycle);
}
base::Result<runshared::RuntimeInfo> Client::GetAgentInfo(const base::Context& ctx) {
  return Data<runshared::RuntimeInfo>(*state_, ctx, routes::kGetAgentInfo);
}
base::Result<runshared::AgentStats> Client::GetAgentStats(const base::Context& ctx) {
  return Data<runshared::AgentStats>(*state_, ctx, routes::kGetAgentStats);
}

base::Result<std::vector<profshared::ProfileBrief>> Client::ListProfiles(const base::Context& ctx) {
  return Data<std::vector<profshared::ProfileBrief>>(*state_, ctx, routes::kListProfiles);
}
base::Result<Profile> Client::GetProfile(const base::Context& ctx, const std::string& profile_id) {
  return Data<Profile>(*state_, ctx, routes::kGetProfile, {profile_id});
}
base::Result<Profile> Client::GetProfileByName(const base::Context& ctx, const std::string& name) {
  base::Result<std::vector<profshared::ProfileBrief>> listed =
      Data<std::vector<profshared::ProfileBrief>>(*state_, ctx, routes::kListProfiles, {},
                                                  {{"name", name}});
  if (!listed.ok()) return listed.error();
  // The agent looks the trimmed name up; only a profile of that very name is the answer.
  const std::string_view wanted = base::TrimSpace(name);
  for (const profshared::ProfileBrief& brief : *listed) {
    if (brief.name == wanted) return GetProfile(ctx, brief.id);
  }
  return api::ErrProfileNotFound;
}
base::Result<Profile> Client::UpdateProfile(const base::Context& ctx, const std::string& profile_id,
                                            const profshared::UpdateProfile& update) {
  return Data<Profile>(*state_, ctx, routes::kUpdateProfile, {profile_id}, {}, base::Json(update));
}
base::Error Client::DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                                  const profiles::DeleteProfileOptions& options) {
  Query query;
  if (options.force_local) query.emplace_back("forceLocal", "true");
  return Status(*state_, ctx, routes::kDeleteProfile, {profile_id}, query);
}
base::Error Client::Reset(const base::Context& ctx) { return Status(*state_, ctx, routes::kReset); }
base::Result<Profile> Client::GetUsedProfile(const base::Context& ctx) {
  return Data<Profile>(*state_, ctx, routes::kGetUsedProfile);
}
base::Result<Profile> Client::GetStandbyProfile(const base::Context& ctx,
                                                const std::string& controller) {
  Query query;
  const std::string_view trimmed = base::TrimSpace(controller);
  if (!trimmed.empty()) query.emplace_back("controller", std::string(trimmed));
  return Data<Profile>(*state_, ctx, routes::kGetStandbyProfile, {}, query);
}
base::Error Client::ClearUsedProfile(const base::Context& ctx) {
  return Status(*state_, ctx, routes::kClearUsedProfile);
}
base::Result<Profile> Client::GetActiveProfile(const base::Context& ctx) {
  return Data<Profile>(*state_, ctx, routes::kGetActiveProfile);
}
base::Result<Profile> Client::UnregisterProfile(const base::Context& ctx,
                                                const std::string& profile_id) {
  return Data<Profile>(*state_, ctx, routes::kUnregisterProfile, {profile_id});
}
base::Result<Profile> Client::ActivateProfile(const base::Context& ctx,
                                              const std::string& profile_id) {
  return Data<Profile>(*state_, ctx, routes::kActivateProfile, {profile_id});
}
base::Result<Profile> Client::DeactivateProfile(const base::Context& ctx,
                                                const std::string& profile_id,
                                                const profiles::DeactivateProfileOptions&) {
  return Data<Profile>(*state_, ctx, routes::kDeactivateProfile, {profile_id});
}

base::Result<runshared::Node> Client::GetProfileNode(const base::Context& ctx,
                                                     const std::string& profile_id,
                                                     const std::string& serial) {
  return Data<runshared::Node>(*state_, ctx, routes::kGetProfileNode, {profile_id, serial});
}
base::Result<runshared::Node> Client::GetProfileThisNode(const base::Context& ctx,
                                                         const std::string& profile_id) {
  return GetProfileNode(ctx, profile_id, "self");
}
base::Result<runshared::Node> Client::UpdateProfileNodeFavoriteStatus(const base::Context& ctx,
                                                                      const std::string& profile_id,
                                                                      const std::string& serial,
                                                                      bool favorite) {
  return Data<runshared::Node>(*state_, ctx, routes::kUpdateProfileNode, {profile_id, serial}, {},
                               base::Json(UpdateNode{favorite}));
}
base::Result<runshared::Node> Client::ReplaceProfileNodeConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const runshared::NodeConnectivityTargetUpdate& update) {
  return Data<runshared::Node>(*state_, ctx, routes::kReplaceNodeTargets, {profile_id, serial}, {},
                               base::Json(update));
}
base::Result<runshared::ConnectivitySnapshot> Client::GetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id) {
  return Data<runshared::ConnectivitySnapshot>(*state_, ctx, routes::kGetConnectivityTargets,
                                               {profile_id});
}
base::Result<runshared::ConnectivitySnapshot> Client::SetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::ConnectivityTargetUpdate& update) {
  return Data<runshared::ConnectivitySnapshot>(*state_, ctx, routes::kSetConnectivityTargets,
                                               {profile_id}, {}, base::Json(update));
}

base::Error Client::AttachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                         const std::string& if_spec,
                                         const std::string& network_type, const std::string& name,
                                         const runshared::AttachedNetworkSource&) {
  runshared::AttachNetworkParams params;
  params.if_name = if_spec;
  params.type = network_type;
  params.name = name;
  return Status(*state_, ctx, routes::kAttachProfileNetwork, {profile_id}, {}, base::Json(params));
}
base::Error Client::DetachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                         const std::string& network_id) {
  return Status(*state_, ctx, routes::kDetachProfileNetwork, {profile_id, network_id});
}
base::Result<runshared::DiscoveredNetworkFacts> Client::GetProfileDiscoveredNetworks(
    const base::Context& ctx, const std::string& profile_id) {
  return Data<runshared::DiscoveredNetworkFacts>(*state_, ctx, routes::kDiscoveredNetworks,
                                                 {profile_id});
}
base::Result<std::vector<runshared::AttachedNetwork>> Client::GetProfileAttachedNetworks(
    const base::Context& ctx, const std::string& profile_id) {
  return Data<std::vector<runshared::AttachedNetwork>>(*state_, ctx, routes::kAttachedNetworks,
                                                       {profile_id});
}

#define CV_APICLIENT_VIEW(Method, Type, RouteName)                               \
  base::Result<runshared::Type> Client::Method(const base::Context& ctx,         \
                                               const std::string& profile_id) {  \
    return Data<runshared::Type>(*state_, ctx, routes::RouteName, {profile_id}); \
  }
CV_APICLIENT_VIEW(GetProfileSecurityPolicies, SecurityPoliciesSnapshot, kSecurityPolicies)
CV_APICLIENT_VIEW(GetProfileSecurityRoutes, SecurityRoutesSnapshot, kSecurityRoutes)
CV_APICLIENT_VIEW(GetProfileConntrackFlows, ConntrackFlowsSnapshot, kConntrackFlows)
CV_APICLIENT_VIEW(GetProfileFirewallRules, FirewallRulesSnapshot, kFirewallRules)
CV_APICLIENT_VIEW(GetProfileNATRules, NATRulesSnapshot, kNATRules)
CV_APICLIENT_VIEW(GetProfileRoutes, RoutesSnapshot, kRoutes)
CV_APICLIENT_VIEW(GetProfileMasquerading, MasqueradingSnapshot, kMasquerading)
CV_APICLIENT_VIEW(GetProfileDNS, DNSSnapshot, kDNS)
#undef CV_APICLIENT_VIEW

base::Result<runshared::DNSSourceResolverSnapshot> Client::GetProfileDNSResolver(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector) {
  return Data<runshared::DNSSourceResolverSnapshot>(*state_, ctx, routes::kDNSResolver,
                                                    {profile_id, selector});
}
base::Result<runshared::DNSTraceResult> Client::TraceProfileDNS(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::DNSTraceRequest& request) {
  return Data<runshared::DNSTraceResult>(*state_, ctx, routes::kTraceDNS, {profile_id}, {},
                                         base::Json(request));
}
base::Result<runshared::DNSCacheClearResult> Client::ClearProfileDNSCache(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector,
    const std::string& cache_type) {
  return Data<runshared::DNSCacheClearResult>(*state_, ctx, routes::kClearDNSCache, {profile_id},
                                              {}, base::Json(DNSCacheClear{selector, cache_type}));
}

}  // namespace cv::apiclient
