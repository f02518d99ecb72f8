// The multi-user manager's per-profile queries: the lookup finds the caller's own regular
// profiles, diagnostics only the caller's active one; the connection gate guards the node
// command, the connectivity targets and the inventory; every diagnostics answer maps
// "diagnostics unavailable" to "profile not up".
#include <string>
#include <vector>

#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profile_queries.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::profiles {

base::Result<ProfileTarget> ProfilesManagerMultiUser::Lookup(const base::Context& ctx,
                                                             const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), profile_id);
  if (!rt) return profshared::ErrProfileNotFound;
  return ProfileTarget{.runtime = &rt->API(), .context = rt->RuntimeContext(), .keep_alive = rt};
}

base::Result<ProfileTarget> ProfilesManagerMultiUser::GetProfileRuntimeForDiagnostics(
    const base::Context& ctx, const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  CV_ASSIGN_OR_RETURN(ProfileTarget target, Lookup(ctx, profile_id));
  if (!pctx->IsActiveProfileID(profile_id)) return profshared::ErrProfileNotUp;
  return target;
}

using runtime::RuntimeAPI;
using runtime::RuntimeDiagnosticsAPI;
using runtime::RuntimeNodeCommandsAPI;

base::Result<runshared::Nodes> ProfilesManagerMultiUser::GetProfileAllNodes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetAllNodes(ctx); });
}

base::Result<runtime::NodesPage> ProfilesManagerMultiUser::GetProfileNodes(
    const base::Context& ctx, const std::string& profile_id, const std::string& search,
    bool favorites, std::int64_t offset, std::int64_t limit) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.GetNodes(ctx, search, favorites, offset, limit); });
}

base::Result<runshared::Node> ProfilesManagerMultiUser::GetProfileNode(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetNode(ctx, serial); });
}

base::Result<runshared::Node> ProfilesManagerMultiUser::GetProfileThisNode(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetThisNode(ctx); });
}

base::Result<runshared::Node> ProfilesManagerMultiUser::UpdateProfileNodeFavoriteStatus(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    bool favorite) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.UpdateNodeFavoriteStatus(ctx, serial, favorite); });
}

base::Result<runshared::Node> ProfilesManagerMultiUser::ReplaceProfileNodeConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const runshared::NodeConnectivityTargetUpdate& update) {
  return ForwardProfileQuery<RuntimeNodeCommandsAPI>(
      ctx, Lookup(ctx, profile_id), kGateUp, kNoMapping, [&](RuntimeNodeCommandsAPI& r) {
        const std::vector<connectivity::TargetID> ids(update.selected_target_ids.begin(),
                                                      update.selected_target_ids.end());
        return r.ReplaceNodeConnectivityTargets(ctx, serial, ids);
      });
}

base::Result<runshared::ConnectivitySnapshot>
ProfilesManagerMultiUser::GetProfileConnectivityTargets(const base::Context& ctx,
                                                        const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kGateUp, kNoMapping,
      [&](RuntimeAPI& r) { return r.GetConnectivityTargets(ctx); });
}

base::Result<runshared::ConnectivitySnapshot>
ProfilesManagerMultiUser::SetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::ConnectivityTargetUpdate& update) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kGateUp, kNoMapping,
      [&](RuntimeAPI& r) { return r.SetConnectivityTargets(ctx, update); });
}

base::Error ProfilesManagerMultiUser::AttachProfileNetwork(
    const base::Context& ctx, const std::string& profile_id, const std::string& if_spec,
    const std::string& network_type, const std::string& name,
    const runshared::AttachedNetworkSource& source) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.AttachNetwork(ctx, if_spec, network_type, name, source); });
}

base::Error ProfilesManagerMultiUser::DetachProfileNetwork(const base::Context& ctx,
                                                           const std::string& profile_id,
                                                           const std::string& network_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.DetachNetwork(ctx, network_id); });
}

base::Result<runshared::DiscoveredNetworkFacts>
ProfilesManagerMultiUser::GetProfileDiscoveredNetworks(const base::Context& ctx,
                                                       const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<runshared::DiscoveredNetworkFacts> {
        return r.GetDiscoveredNetworks(ctx);
      });
}

base::Result<std::vector<runshared::AttachedNetwork>>
ProfilesManagerMultiUser::GetProfileAttachedNetworks(const base::Context& ctx,
                                                     const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<std::vector<runshared::AttachedNetwork>> {
        return r.GetAttachedNetworks(ctx);
      });
}

base::Result<runtime::NodeEventSubscription> ProfilesManagerMultiUser::SubscribeProfileEvents(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<runtime::NodeEventSubscription> {
        return r.SubscribeEvents(ctx);
      });
}

base::Result<networkinventory::LocalPage>
ProfilesManagerMultiUser::ListProfileLocalNetworkInventoryDevices(const base::Context& ctx,
                                                                  const std::string& profile_id,
                                                                  std::int64_t offset,
                                                                  std::int64_t limit) {
  base::Result<ProfileTarget> target = Lookup(ctx, profile_id);
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, target, kGateUp, kNoMapping,
      [&](RuntimeAPI&) -> base::Result<networkinventory::LocalPage> {
        CV_ASSIGN_OR_RETURN(auto service, InventoryService(*target));
        return service->ListLocalDevices(ctx, networkinventory::LocalQuery{offset, limit});
      });
}

base::Result<networkinventory::Page> ProfilesManagerMultiUser::GetProfileTargetInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) {
  base::Result<ProfileTarget> target = Lookup(ctx, profile_id);
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, target, kGateUp, kNoMapping, [&](RuntimeAPI&) -> base::Result<networkinventory::Page> {
        CV_ASSIGN_OR_RETURN(auto service, InventoryService(*target));
        return service->QueryDevices(ctx,
                                     networkinventory::Query{serial, target_id, offset, limit});
      });
}

base::Result<runshared::DNSCacheClearResult> ProfilesManagerMultiUser::ClearProfileDNSCache(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector,
    const std::string& target) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.ClearDNS(ctx, selector, target); });
}

base::Result<runshared::ConntrackFlowsSnapshot> ProfilesManagerMultiUser::GetProfileConntrackFlows(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetConntrackFlows(ctx); });
}

base::Result<runshared::DNSSnapshot> ProfilesManagerMultiUser::GetProfileDNS(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetDNS(ctx); });
}

base::Result<runshared::DNSSourceResolverSnapshot> ProfilesManagerMultiUser::GetProfileDNSResolver(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetDNSResolver(ctx, selector); });
}

base::Result<runshared::FirewallRulesSnapshot> ProfilesManagerMultiUser::GetProfileFirewallRules(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetFirewallRules(ctx); });
}

base::Result<runshared::MasqueradingSnapshot> ProfilesManagerMultiUser::GetProfileMasquerading(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetMasquerading(ctx); });
}

base::Result<runshared::NATRulesSnapshot> ProfilesManagerMultiUser::GetProfileNATRules(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetNATRules(ctx); });
}

base::Result<runshared::RoutesSnapshot> ProfilesManagerMultiUser::GetProfileRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetRoutes(ctx); });
}

base::Result<runshared::SecurityPoliciesSnapshot>
ProfilesManagerMultiUser::GetProfileSecurityPolicies(const base::Context& ctx,
                                                     const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetSecurityPolicies(ctx); });
}

base::Result<runshared::SecurityRoutesSnapshot> ProfilesManagerMultiUser::GetProfileSecurityRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetSecurityRoutes(ctx); });
}

base::Result<runshared::DNSTraceResult> ProfilesManagerMultiUser::TraceProfileDNS(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::DNSTraceRequest& request) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, GetProfileRuntimeForDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.TraceDNS(ctx, request); });
}

}  // namespace cv::profiles
